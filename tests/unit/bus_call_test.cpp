// A second launch's own bus connection against a scripted bus on a local
// socket: what it sends (authentication, Hello and the call in one go), the
// answer it picks out of the stream, and the ends that must not hang or be
// tried twice. The hand-over as a whole too: a bus that refuses our
// authentication or stays silent leaves the launch to start the
// application, whose own registration decides.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/bus_call.h"
#include "platform/hand_over.h"
#include "test_env.h"
#include "util/timings.h"

using namespace glimwade;
using namespace glimwade::platform;
using namespace std::chrono_literals;
using glimwade::test::ScopedEnv;
using glimwade::test::TempDir;

namespace {

// This GUID goes after "OK " in the fake bus's default authentication answer, and an address may
// name it to be matched.
constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";

// A GIO-written answer to `reply_serial`: a method return with the int32
// `code`, or an error named `error`.
std::string gio_answer(uint32_t reply_serial, int code, const char* error = nullptr) {
  // The call exists only so the reply refers to it: its serial becomes the reply's reply serial.
  GDBusMessage* call = g_dbus_message_new_method_call("a.b", "/a/b", "org.gtk.Application", "CommandLine");
  g_dbus_message_set_serial(call, reply_serial);
  GDBusMessage* m = error ? g_dbus_message_new_method_error_literal(call, error, "no")
                          : g_dbus_message_new_method_reply(call);
  if (!error) g_dbus_message_set_body(m, g_variant_new("(i)", code));
  // The answer gets a serial of its own, 100 plus the one it answers, so 2 becomes 102.
  g_dbus_message_set_serial(m, 100 + reply_serial);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  std::string out(reinterpret_cast<char*>(blob), size);
  g_free(blob);
  g_object_unref(m);
  g_object_unref(call);
  return out;
}

// A signal answers no call, so the reader must skip it in the stream.
std::string gio_signal() {
  GDBusMessage* m = g_dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameAcquired");
  g_dbus_message_set_body(m, g_variant_new("(s)", ":1.9"));
  g_dbus_message_set_serial(m, 7);
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  std::string out(reinterpret_cast<char*>(blob), size);
  g_free(blob);
  g_object_unref(m);
  return out;
}

// The scripted bus: each connection gets `auth_answer` to its first line
// (and "REJECTED" to any later line before BEGIN); once authenticated, it
// reads Hello and the call, answers `after_call` (in small pieces), then
// closes or waits for the client to close.
class FakeBus {
 public:
  // By default, authentication is accepted with kGuid. after_call is sent once Hello and the call
  // have arrived. close_after closes at once instead of waiting for the client.
  struct Script {
    std::string auth_answer = std::string("OK ") + kGuid + "\r\n";
    std::string after_call;
    bool close_after = false;
  };

  // The socket is bound at `path`, and a single thread serves connections one after another.
  FakeBus(const std::string& path, Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends the serve loop within one 50 ms poll, and the thread is joined before the listening
  // socket closes.
  ~FakeBus() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int connections() const { return connections_; }
  // The lock is needed because the serve thread writes received_ while a test may read it.
  std::string received() {
    std::lock_guard<std::mutex> l(m_);
    return received_;
  }

 private:
  // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE; the result is ignored.
  static void send(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads into `in` until `done(in)`, the client closes or we stop.
  bool read_until(int fd, std::string& in, const std::function<bool(const std::string&)>& done) {
    // Polling in 50 ms slices lets stop_ be seen. A read of zero or less, meaning end of stream or
    // an error, ends with false.
    while (!done(in)) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void session(int fd) {
    std::string in;
    // The first line is the client's AUTH line.
    if (!read_until(fd, in, [](const std::string& s) { return s.find("\r\n") != std::string::npos; })) return;
    if (script_.auth_answer.empty()) return;  // closed without a word
    send(fd, script_.auth_answer);
    if (!script_.auth_answer.starts_with("OK ")) {
      // Every further line of the conversation is refused.
      size_t seen = in.find("\r\n") + 2;
      while (read_until(fd, in, [&](const std::string& s) { return s.find("\r\n", seen) != std::string::npos; })) {
        seen = in.find("\r\n", seen) + 2;
        send(fd, "REJECTED EXTERNAL\r\n");
      }
      // Under refusal everything read is kept, so a test can see what the client sent after being
      // refused.
      std::lock_guard<std::mutex> l(m_);
      received_ += in;
      return;
    }
    // BEGIN, then two whole messages.
    auto complete = [](const std::string& s) {
      // The messages start only after BEGIN, 7 bytes with its CRLF. An unknown or zero length
      // counts as incomplete.
      size_t at = s.find("BEGIN\r\n");
      if (at == std::string::npos) return false;
      std::string_view rest = std::string_view(s).substr(at + 7);
      for (int i = 0; i < 2; ++i) {
        auto n = dbus_wire::message_length(rest);
        if (!n || *n == 0 || rest.size() < *n) return false;
        rest.remove_prefix(*n);
      }
      return true;
    };
    bool whole = read_until(fd, in, complete);
    {
      std::lock_guard<std::mutex> l(m_);
      // What arrived is recorded even when the two messages never completed.
      received_ = in;
    }
    if (!whole) return;
    // In pieces of 5 bytes, so the reader has to put messages together.
    for (size_t at = 0; at < script_.after_call.size(); at += 5) {
      send(fd, script_.after_call.substr(at, 5));
      std::this_thread::sleep_for(1ms);
    }
    if (script_.close_after) return;
    std::string rest;
    // The condition is never true, so this reads until the client closes or the bus stops.
    read_until(fd, rest, [](const std::string&) { return false; });
  }

  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each accepted connection is counted, so a test can see whether a second try was made.
      ++connections_;
      session(fd);
      ::close(fd);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::string received_;
  std::thread thread_;
};

FakeBus::Script answering(std::string after_call, bool close_after = false) {
  FakeBus::Script s;
  s.after_call = std::move(after_call);
  s.close_after = close_after;
  return s;
}

FakeBus::Script authenticating(std::string answer, bool close_after = false) {
  FakeBus::Script s;
  s.auth_answer = std::move(answer);
  s.close_after = close_after;
  return s;
}

// Each digit of the effective uid becomes the hex of its ASCII code, so uid 1000 gives "31303030".
// BEGIN follows without waiting for OK. The explicit length of 15 keeps the leading NUL byte,
// which a C-string would stop at.
std::string expected_auth() {
  std::string uid = std::to_string(::geteuid()), hex;
  for (char c : uid) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
    hex += b;
  }
  return std::string("\0AUTH EXTERNAL ", 15) + hex + "\r\nBEGIN\r\n";
}

// The tests answer serial 2 as this call's and serial 1 as Hello's.
std::string a_call() {
  return *dbus_wire::command_line_call(kBusCallSerial, "ch.corvanel.glimwade", "/ch/corvanel/glimwade",
                                       "/org/gtk/Application/CommandLine", {"glimwade", "x"}, {});
}

auto soon(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

TEST(BusCall, SendsEverythingAtOnceAndPicksTheAnswerOutOfTheStream) {
  TempDir dir;
  const std::string path = dir / "bus";
  // The Hello answer, a signal, an answer to another serial, then ours.
  FakeBus bus(path, answering(gio_answer(1, 0) + gio_signal() + gio_answer(9, 1) + gio_answer(2, 42)));
  const std::string call = a_call();
  // A socket that is not there comes first: the next one is tried.
  auto out = call_on_bus({{dir / "none", false, ""}, {path, false, kGuid}}, call, soon(10s));
  ASSERT_EQ(out.stage, BusCallOutcome::Stage::Answered) << out.detail;
  EXPECT_EQ(out.answer.type, dbus_wire::MessageType::MethodReturn);
  EXPECT_EQ(out.answer.int32_body, std::optional<int32_t>(42));
  // Authentication, Hello and the call arrive exactly, in this order, over the single connection.
  EXPECT_EQ(bus.received(), expected_auth() + dbus_wire::hello_call(1) + call);
}

struct EndCase {
  const char* name;
  FakeBus::Script script;
  // An empty GUID accepts any server. A non-empty one must equal the GUID the server sends after
  // OK.
  std::string guid;  // the address's
  BusCallOutcome::Stage stage;
};

class BusCallEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(BusCallEnds, WithinTheDeadline) {
  TempDir dir;
  FakeBus bus(dir / "bus", GetParam().script);
  auto out = call_on_bus({{dir / "bus", false, GetParam().guid}}, a_call(), soon(500ms));
  EXPECT_EQ(out.stage, GetParam().stage) << out.detail;
  if (out.stage == BusCallOutcome::Stage::Answered) {
    EXPECT_EQ(out.answer.type, dbus_wire::MessageType::Error);
    EXPECT_EQ(out.answer.error_name, "org.freedesktop.DBus.Error.ServiceUnknown");
  }
  // Every end, successful or not, uses exactly one connection: nothing is retried.
  EXPECT_EQ(bus.connections(), 1);
}

using S = BusCallOutcome::Stage;
// An error answer counts as Answered. A refusal, an OK with a bad GUID, a GUID mismatch, or a
// close before answering are NotAccepted. Silence until the 500 ms deadline, a close after the
// Hello answer, or 16 bytes of garbage after the call are Failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusCallEnds,
    ::testing::Values(
        EndCase{"ErrorAnswer",
                answering(gio_answer(1, 0) + gio_answer(2, 0, "org.freedesktop.DBus.Error.ServiceUnknown")),
                "",
                S::Answered},
        EndCase{"Rejected", authenticating("REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n"), "", S::NotAccepted},
        EndCase{"OkWithoutAGuid", authenticating("OK nothex\r\n"), "", S::NotAccepted},
        EndCase{"OkFromAnotherServer", {}, "ffffffffffffffffffffffffffffffff", S::NotAccepted},
        EndCase{"ClosedBeforeAnswering", authenticating("", true), "", S::NotAccepted},
        EndCase{"SilentAfterTheCall", {}, "", S::Failed},
        EndCase{"ClosedAfterTheCall", answering(gio_answer(1, 0), true), "", S::Failed},
        EndCase{"MalformedAfterTheCall", answering(std::string(16, 'x')), "", S::Failed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BusCall, NoSocketAcceptingIsNoConnection) {
  TempDir dir;
  // Neither entry has a listener, so no connection is ever made.
  auto out = call_on_bus({{dir / "none", false, ""}, {"glimwade-test-none-" + std::to_string(getpid()), true, ""}},
                         a_call(), soon(1s));
  EXPECT_EQ(out.stage, BusCallOutcome::Stage::NoConnection);
}

// ---- the whole hand-over against the scripted bus ----

class HandOver : public ::testing::Test {
 protected:
  HandOver() {
    Timings t;
    // The call timeout is cut to 500 ms so a silent bus ends the test quickly. The destructor
    // restores the default timings.
    t.hand_over_call_timeout = 500ms;
    set_timings(t);
  }
  ~HandOver() override { set_timings(Timings{}); }
  std::optional<int> hand_over(const std::string& address) {
    // The address is set only for this call, and the launch is handed a join link as its one
    // argument.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    static char a0[] = "glimwade", a1[] = "glimwade://join/abc";
    static char* argv[] = {a0, a1, nullptr};
    return hand_over_to_running_instance("ch.corvanel.glimwade", 2, argv);
  }
  TempDir dir_;
};

TEST_F(HandOver, TheInstancesAnswerIsTheExitCode) {
  FakeBus bus(dir_ / "bus", answering(gio_answer(1, 0) + gio_answer(2, 3)));
  // The instance's int32 answer, 3, becomes the exit code.
  EXPECT_EQ(hand_over("unix:path=" + dir_ / "bus"), std::optional<int>(3));
  EXPECT_EQ(bus.connections(), 1);
}

TEST_F(HandOver, NoOwnerOfTheNameOrAnyOtherErrorStartsTheApplication) {
  for (const char* error : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                            "org.freedesktop.DBus.Error.AccessDenied"}) {
    // Every error answer gives nullopt, which means starting the application.
    FakeBus bus(dir_ / "bus", answering(gio_answer(1, 0) + gio_answer(2, 0, error)));
    EXPECT_EQ(hand_over("unix:path=" + dir_ / "bus"), std::nullopt) << error;
    EXPECT_EQ(bus.connections(), 1) << error;
    ::unlink((dir_ / "bus").c_str());
  }
}

TEST_F(HandOver, ABusThatRefusesOurAuthenticationLeavesItToTheApplication) {
  FakeBus bus(dir_ / "bus", authenticating("REJECTED EXTERNAL\r\n"));
  // A refused authentication also gives nullopt, after a single connection.
  EXPECT_EQ(hand_over("unix:path=" + dir_ / "bus"), std::nullopt);
  EXPECT_EQ(bus.connections(), 1);
}

TEST_F(HandOver, ASilentBusEndsTheWaitWithoutASecondTry) {
  FakeBus bus(dir_ / "bus", {});
  EXPECT_EQ(hand_over("unix:path=" + dir_ / "bus"), std::nullopt);
  // The call was already sent, so after the timeout no second connection is made.
  EXPECT_EQ(bus.connections(), 1) << "the call may have been delivered: no second try";
}

}  // namespace
