#include "engine/local_http.h"

#include "util/unicode_words.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade {
namespace {

using platform::Fd;


// An optional "+" and at least one digit of `radix` (10 or 16), fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s, int radix) {
  // The "+" is dropped before the empty check, so "+" alone gives none.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Checked before multiplying: v * radix + d fits exactly when v <= (UINT64_MAX - d) / radix,
    // so no step can wrap.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<uint16_t> parse_status(std::string_view word) {
  auto v = parse_unsigned(word, 10);
  // Larger values are refused rather than truncated, so "70000" gives none; leading zeros pass,
  // and "000200" gives 200.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

Status set_time_out(int fd, int option, Ms value) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(value.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // zero would mean "no time-out"
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err(last_os_error());
  return {};
}

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes; a
// passed deadline is the error of a timed-out socket call.
Status wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is truncated to whole milliseconds, so less than 1 ms left counts as none.
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (left <= Ms(0)) return Err(os_error_text(EAGAIN));
    pollfd p{fd, events, 0};
    // Waits at least 1 ms and at most 2^30 ms so the value fits an int; a poll time-out (n == 0)
    // loops back to the deadline check.
    int n = ::poll(&p, 1, static_cast<int>(std::max<Ms::rep>(1, std::min<Ms::rep>(left.count(), 1 << 30))));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    // Any returned event counts as ready, error and hang-up included; the send or recv that
    // follows reports the actual error.
    if (n > 0) return {};
  }
}

// The whole request within the send time-out (one deadline, not one per call).
Status send_all(int fd, std::string_view data) {
  const auto deadline = Clock::now() + timings().http_send_timeout;
  while (!data.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send is
    // normal and the loop resends the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    // Zero bytes sent for non-empty data is an error, so the loop cannot spin without progress.
    if (n == 0) return Err("failed to write the whole request");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One receive call that ends by the exchange's deadline; EINTR is repeated.
Result<size_t> receive_once(int fd, char* buf, size_t len, Clock::time_point deadline) {
  if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return Err(ready.error());
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    // Zero means the peer closed the connection; callers treat it as the end of the reply.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Err(last_os_error());
  }
}

// The short exchange: the request, then one read of at most 64 bytes.
Result<uint16_t> short_exchange(uint16_t port, Ms receive_time_out, std::string_view request) {
  auto fd = open_loopback_exchange(port, receive_time_out, request);
  if (!fd) return Err(fd.error());
  char buf[kHttpShortReadLimit];
  // The receive time-out is used both as the socket's SO_RCVTIMEO and as this read's deadline.
  auto n = receive_once(fd->get(), buf, sizeof buf, Clock::now() + receive_time_out);
  // The socket is closed before parsing, so whatever the peer sends after these bytes is never
  // read.
  fd->reset();
  if (!n) return Err(n.error());
  // One read may return fewer bytes than the status line, and only those bytes are parsed.
  return status_from_words(std::string_view(buf, *n));
}

bool set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Only O_NONBLOCK changes; the other status flags are kept.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// The socket's pending error, as a text.
std::string pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_os_error();
  // The poll reported an error or hang-up, but the socket holds no error code.
  if (err == 0) return "connection failed without an error";
  return os_error_text(err);
}

}  // namespace

Result<Fd> connect_loopback_with_timeout(uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of spawned children; Fd closes it on every early return.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Err(last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Non-blocking only for the connect call, so the wait can be bounded; blocking mode is restored
  // before any return.
  if (!set_nonblocking(fd.get(), true)) return Err(last_os_error());
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is saved at once because the fcntl calls that follow may overwrite it.
  int connect_errno = errno;
  if (!set_nonblocking(fd.get(), false)) return Err(last_os_error());
  // A loopback connect can finish immediately.
  if (rc == 0) return fd;
  // Any other failure, such as ECONNREFUSED when nothing listens, is final.
  if (connect_errno != EINPROGRESS) return Err(os_error_text(connect_errno));

  // In progress: wait for writability, at most the connect time-out in all.
  const auto deadline = Clock::now() + timings().http_connect_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (left <= Ms(0)) return Err("connection timed out");
    int wait_ms = static_cast<int>(std::max<Ms::rep>(1, left.count()));
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) continue;  // the next turn finds the time used up
    // Error and hang-up are checked before POLLOUT because they can come together with
    // writability.
    if (p.revents & (POLLHUP | POLLERR)) return Err(pending_error(fd.get()));
    if (p.revents & POLLOUT) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        return Err(os_error_text(err));
      return fd;
    }
  }
}

Result<Fd> open_loopback_exchange(uint16_t port, Ms receive_time_out, std::string_view request) {
  auto conn = connect_loopback_with_timeout(port);
  if (!conn) return Err(conn.error());
  Fd fd = std::move(*conn);
  // The socket is blocking again, so these time-outs also bound each recv and send beyond the poll
  // deadlines.
  if (auto s = set_time_out(fd.get(), SO_RCVTIMEO, receive_time_out); !s) return Err(s.error());
  if (auto s = set_time_out(fd.get(), SO_SNDTIMEO, timings().http_send_timeout); !s) return Err(s.error());
  if (auto s = send_all(fd.get(), request); !s) return Err(s.error());
  return fd;
}

Result<uint16_t> status_from_words(std::string_view bytes) {
  // Bytes are read lossily, so any input yields words: "HTTP/1.1 204 No Content" gives 204, and
  // the first word is not checked.
  std::string text = utf8_lossy(bytes);
  auto words = unicode_words(text);
  if (words.size() < 2) return Err(kNotHttp);
  auto status = parse_status(words[1]);
  if (!status) return Err(kNotHttp);
  return *status;
}

std::optional<uint64_t> parse_chunk_size(std::string_view text) { return parse_unsigned(text, 16); }

std::string http_get_request(uint16_t port, std::string_view path) {
  std::string r = "GET ";
  r.append(path);
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
       "\r\nConnection: close\r\nAccept: application/json\r\n\r\n";
  return r;
}

std::string http_post_request(uint16_t port, std::string_view path, std::string_view json_body) {
  std::string r = "POST ";
  r.append(path);
  // Content-Length counts bytes of the body: {"a":1} is 7.
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
       "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
       std::to_string(json_body.size()) + "\r\nAccept: application/json\r\n\r\n";
  r.append(json_body);
  return r;
}

Result<HttpReply> local_http_get(uint16_t port, std::string_view path) {
  auto fd = open_loopback_exchange(port, timings().http_receive_timeout, http_get_request(port, path));
  if (!fd) return Err(fd.error());
  std::string data;
  std::vector<char> buf(64 * 1024);
  // One deadline for the whole reply: a peer that sends a byte at a time
  // cannot hold the request longer than the receive time-out.
  const auto deadline = Clock::now() + timings().http_receive_timeout;
  // `want` shrinks as data grows, so data never exceeds the limit: 100 bytes short of 4 MiB, at
  // most 100 more are read.
  while (data.size() < kHttpReplyLimit) {
    size_t want = std::min(buf.size(), kHttpReplyLimit - data.size());
    auto n = receive_once(fd->get(), buf.data(), want, deadline);
    if (!n) return Err(n.error());
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  // Bytes beyond the limit stay unread and are dropped with the socket.
  fd->reset();
  auto reply = parse_http_reply(data);
  if (!reply) return Err(kNotHttp);
  return std::move(*reply);
}

std::optional<HttpReply> parse_http_reply(std::string_view bytes) {
  // The head ends at the first blank line; a reply cut off before it gives none.
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, end);
  std::string_view raw = bytes.substr(end + 4);
  // Only the head must be valid UTF-8; the body is converted lossily later.
  if (!is_valid_utf8(head)) return std::nullopt;

  std::vector<std::string_view> lines;
  // Splits the head on CRLF; lines[0] exists even for an empty head, so the status line can always
  // be read.
  for (size_t pos = 0;;) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) {
      lines.push_back(head.substr(pos));
      break;
    }
    lines.push_back(head.substr(pos, next - pos));
    pos = next + 2;
  }

  auto words = unicode_words(lines[0]);
  if (words.size() < 2) return std::nullopt;
  auto status = parse_status(words[1]);
  if (!status) return std::nullopt;

  // Without Content-Length the body is every byte after the head.
  uint64_t body_len = raw.size();
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are trimmed and lower-cased, so "Content-Length :" matches.
    std::string name = ascii_lower(trim_unicode(line.substr(0, colon)));
    if (name.empty()) continue;
    std::string_view value = trim_unicode(line.substr(colon + 1));
    if (name == "content-length") {
      auto len = parse_unsigned(value, 10);
      // A length longer than what arrived rejects the reply, and a shorter one cuts the body; each
      // repeat is checked against the value already set, so it can only shrink.
      if (!len || *len > body_len) return std::nullopt;
      body_len = *len;
    } else if (name == "transfer-encoding") {
      // A substring match: "gzip, chunked" also counts as chunked.
      if (ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    }
  }

  // Chunked decoding works only within the bytes that Content-Length allows.
  std::string_view body = raw.substr(0, static_cast<size_t>(body_len));
  HttpReply reply;
  reply.status = *status;
  if (!chunked) {
    reply.body = utf8_lossy(body);
    return reply;
  }

  std::string decoded;
  std::string_view rest = body;
  for (;;) {
    if (rest.size() < 2) return std::nullopt;
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_line = rest.substr(0, eol);
    if (!is_valid_utf8(size_line)) return std::nullopt;
    // Chunk extensions after ';' are ignored: "1a;name=x" gives 26.
    std::string_view size_text = trim_unicode(size_line.substr(0, size_line.find(';')));
    auto size = parse_chunk_size(size_text);
    if (!size) return std::nullopt;
    // A zero-size chunk ends decoding; anything after it is ignored.
    if (*size == 0) break;
    rest.remove_prefix(eol + 2);
    // Compared with what is left, so a huge size cannot wrap around.
    if (*size > rest.size()) return std::nullopt;
    size_t n = static_cast<size_t>(*size);
    decoded.append(rest.substr(0, n));
    rest.remove_prefix(n);
    // The two bytes after each chunk's data, its CRLF, are dropped; fewer than two left rejects
    // the reply.
    if (rest.size() < 2) return std::nullopt;
    rest.remove_prefix(2);
  }
  reply.body = utf8_lossy(decoded);
  return reply;
}

Result<uint16_t> probe_engine_state(uint16_t port) {
  return short_exchange(port, timings().http_receive_timeout, http_get_request(port, "/api/state"));
}

Result<uint16_t> local_http_post(uint16_t port, std::string_view path, std::string_view json_body) {
  // Posts wait with their own receive time-out, not the probe's.
  return short_exchange(port, timings().http_post_receive_timeout, http_post_request(port, path, json_body));
}

Err invalid_data_error(std::string text) { return Err(std::move(text)); }

// Prefixes the JSON library's message, e.g. "not JSON: " followed by e.what().
Err json_error(const nlohmann::json::exception& e) { return Err(std::string("not JSON: ") + e.what()); }

}  // namespace glimwade
