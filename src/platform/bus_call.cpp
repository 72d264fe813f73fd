/*
 * Performs one D-Bus method call over a Unix socket of its own. It connects to the first address
 * that accepts and sends the EXTERNAL authentication, Hello and the call in a single write. It
 * then waits for the OK line and frames the incoming messages with dbus_wire until the reply
 * carrying kBusCallSerial arrives. Every blocking step takes its timeout from the same
 * steady_clock deadline through ms_left. Sends and receives use MSG_DONTWAIT and run only after
 * poll reports readiness.
 */
#include "platform/bus_call.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Stage = BusCallOutcome::Stage;

// Caps the bytes buffered while looking for the first CRLF, so a peer that never ends its
// authentication line cannot grow the buffer without limit.
constexpr size_t kMaxAuthLine = 512;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline becomes 0, so poll returns at once. The upper bound keeps the value within
  // int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A connected socket, or -1. Connecting blocks at most until the deadline
// (a full listen queue makes a local connect wait).
int connect_to(const UnixSocketAddress& a, Clock::time_point deadline) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // For a path, sockaddr_un must hold the path plus its terminating NUL. For an abstract name, it
  // holds a leading NUL plus the name with no terminator. Example: path "/run/bus" (8 bytes) needs
  // 9 bytes of sun_path.
  const size_t offset = a.abstract ? 1 : 0;  // the abstract namespace starts with a NUL
  if (a.path.size() + offset + (a.abstract ? 0 : 1) > sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path + offset, a.path.data(), a.path.size());
  // sa was zero-initialised, so the NUL counted here for a path is already in place.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + a.path.size() + (a.abstract ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // At least 1 ms, because a zero SO_SNDTIMEO would mean no timeout at all.
  const int ms = std::max(1, ms_left(deadline));
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  while (rc != 0 && errno == EINTR && Clock::now() < deadline);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for `events` until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms_left(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Returns an empty string on success, or an error text.
std::string send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return "timed out writing to the bus";
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // EAGAIN goes back to poll instead of spinning on send.
      if (errno == EINTR || errno == EAGAIN) continue;
      return last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

// Appends what arrives to `in`; an error text when nothing can.
std::string receive(int fd, std::string& in, Clock::time_point deadline) {
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return "timed out waiting for the bus";
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      return "";
    }
    // recv returning 0 means the peer closed the connection in an orderly way.
    if (n == 0) return "the bus closed the connection";
    if (errno != EINTR && errno != EAGAIN) return last_os_error();
  }
}

// The server guid in the OK line must be exactly 32 hex digits.
bool is_guid(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// "\0AUTH EXTERNAL <the uid's decimal digits in hex>\r\nBEGIN\r\n".
std::string auth_lines() {
  // The explicit length 15 keeps the leading NUL byte, which building from the literal alone would
  // cut off.
  std::string out("\0AUTH EXTERNAL ", 15);
  out += hex_lower(std::to_string(::geteuid()));
  out += "\r\nBEGIN\r\n";
  return out;
}

BusCallOutcome outcome(Stage stage, std::string detail) {
  BusCallOutcome o;
  o.stage = stage;
  o.detail = std::move(detail);
  return o;
}

}  // namespace

BusCallOutcome call_on_bus(const std::vector<UnixSocketAddress>& sockets, std::string_view call,
                           Clock::time_point deadline) {
  int fd = -1;
  // Remembers which address connected, so that its guid, when one is given, can be checked against
  // the server's answer.
  const UnixSocketAddress* used = nullptr;
  for (const auto& a : sockets) {
    if ((fd = connect_to(a, deadline)) >= 0) {
      used = &a;
      break;
    }
  }
  if (fd < 0) return outcome(Stage::NoConnection, "no bus socket accepted a connection");
  const Fd owned(fd);  // closed on every path

  // The messages go out behind BEGIN; the bus reads them only once it has
  // accepted the authentication.
  std::string out = auth_lines() + dbus_wire::hello_call(1);
  out.append(call);
  if (auto e = send_all(fd, out, deadline); !e.empty()) return outcome(Stage::NotAccepted, e);

  std::string in;
  size_t eol;
  while ((eol = in.find("\r\n")) == std::string::npos) {
    // Checked before each receive, so the buffer holds at most kMaxAuthLine bytes plus one recv's
    // worth.
    if (in.size() > kMaxAuthLine) return outcome(Stage::NotAccepted, "the bus answered no authentication line");
    if (auto e = receive(fd, in, deadline); !e.empty())
      return outcome(e.starts_with("timed out") ? Stage::Failed : Stage::NotAccepted, e);
  }
  const std::string_view line(in.data(), eol);
  // Accepts only "OK " followed by a valid guid. When the address named a guid, the two must
  // match.
  if (!line.starts_with("OK ") || !is_guid(line.substr(3)) ||
      (!used->guid.empty() && line.substr(3) != used->guid))
    return outcome(Stage::NotAccepted, "the bus did not accept the authentication: " + std::string(line.substr(0, 80)));
  // Drops the OK line and its CRLF; any bytes after them already belong to the message stream.
  in.erase(0, eol + 2);

  for (;;) {
    // message_length gives 0 while fewer than 16 bytes are buffered; that case, like a partial
    // message, reads more.
    auto length = dbus_wire::message_length(in);
    if (!length) return outcome(Stage::Failed, length.error());
    if (*length == 0 || in.size() < *length) {
      if (auto e = receive(fd, in, deadline); !e.empty()) return outcome(Stage::Failed, e);
      continue;
    }
    auto message = dbus_wire::read_message(std::string_view(in).substr(0, *length));
    if (!message) return outcome(Stage::Failed, message.error());
    in.erase(0, *length);
    const auto type = message->type;
    // Signals and incoming method calls are skipped; only replies are looked at.
    if (type != dbus_wire::MessageType::MethodReturn && type != dbus_wire::MessageType::Error) continue;
    // An error answering the Hello (serial 1) ends the exchange, since the bus will not route the
    // call.
    if (message->reply_serial == 1 && type == dbus_wire::MessageType::Error)
      return outcome(Stage::Failed, "the bus refused Hello: " + message->error_name);
    // Replies to any serial other than the call's are passed over.
    if (message->reply_serial != kBusCallSerial) continue;
    BusCallOutcome o = outcome(Stage::Answered, "");
    o.answer = std::move(*message);
    return o;
  }
}

}  // namespace glimwade::platform
