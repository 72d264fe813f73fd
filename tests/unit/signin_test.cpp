/*
 * Checks that poll_signin posts once to the engine's sign-in poll endpoint and then emits a single
 * "account-changed" event with a null payload, whatever the outcome. Replies with status 500 or
 * 200 log nothing. A refused connection, a status line that is a single word and a server that
 * never answers each log one "glimwade link:" line to stderr. The receive timeout is cut to 200 ms
 * so the silent case ends quickly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "capture.h"
#include "fake_host.h"
#include "loopback_server.h"
#include "engine/signin.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/timings.h"

using namespace glimwade;
using glimwade::test::ScopedTimings;
using glimwade::test::StderrLines;
using glimwade::test::FakeHost;
using glimwade::test::LoopbackServer;

namespace {

// These are the exact bytes expected: an empty JSON object as the body, so Content-Length is 2,
// with Host naming the loopback port.
std::string expected_post(uint16_t port) {
  return "POST /api/account/signin/poll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
         "Accept: application/json\r\n\r\n{}";
}

}  // namespace

TEST(SigninPoll, PostsOnceAndAnnouncesTheAccountChangeEvenOnFailure) {
  Timings t;
  t.http_post_receive_timeout = Ms(200);
  ScopedTimings scoped(t);

  struct Case {
    const char* what;
    std::optional<LoopbackServer::Serve> serve;  // none: nothing listens
    std::vector<std::string> stderr_lines;
  } cases[] = {
      {"engine answers 500", LoopbackServer::reply("HTTP/1.1 500 Internal Server Error\r\n\r\n"), {}},
      {"engine answers 200 with a body", LoopbackServer::reply("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}"), {}},
      {"nothing listens", std::nullopt, {"glimwade link: " + os_error_text(ECONNREFUSED)}},
      {"single word", LoopbackServer::reply("HTTP/1.1\r\n\r\n"), {"glimwade link: not an HTTP response"}},
      {"no answer", LoopbackServer::silent(), {"glimwade link: " + os_error_text(EAGAIN)}},
  };
  for (auto& c : cases) {
    FakeHost host;
    StderrLines err;
    std::unique_ptr<LoopbackServer> server;
    uint16_t port;
    if (c.serve) {
      server = std::make_unique<LoopbackServer>(*c.serve);
      port = server->port();
    } else {
      port = glimwade::test::closed_loopback_port();
    }
    // poll_signin returns a thread, and it is joined so that stderr, events and requests are
    // complete before they are checked.
    poll_signin(host, port).join();

    EXPECT_EQ(err.lines(), c.stderr_lines) << c.what;
    auto events = host.emitted();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].first, "account-changed") << c.what;
    EXPECT_TRUE(events[0].second.is_null()) << c.what;
    if (server) {
      auto requests = server->requests();
      ASSERT_EQ(requests.size(), 1u) << c.what;
      EXPECT_EQ(requests[0], expected_post(port)) << c.what;
    }
  }
}
