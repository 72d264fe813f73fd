/*
 * Tests the loopback HTTP client in three layers: the pure reply parser parse_http_reply, fed raw
 * byte strings it must accept or reject; then local_http_get, local_http_post, probe_engine_state
 * and connect_loopback_with_timeout, run against real loopback sockets; and finally running_jobs
 * and fetch_running_jobs over job-list bodies. The socket tests check the exact request text the
 * LoopbackServer recorded, the error text of each failure and the elapsed time. A malformed reply
 * gives "not an HTTP response", while time-outs and refused connections give os_error_text of the
 * errno. Time-outs are shortened by filling a Timings and handing it to a ScopedTimings before the
 * calls.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "capture.h"
#include "engine/jobs.h"
#include "engine/local_http.h"
#include "loopback_server.h"
#include "util/sys_error.h"
#include "util/timings.h"

using namespace glimwade;
using glimwade::test::ScopedTimings;
using glimwade::test::LoopbackServer;

namespace {

// The bytes that the "invalid byte in body" case expects in place of the bad body byte, named so
// that expected bodies can be built by concatenation.
const std::string kFFFD = "\xEF\xBF\xBD";

}  // namespace

// ---- Parsing ------------------------------------------------------------------

TEST(ParseHttpReply, AcceptsAndDecodesBodies) {
  // Each case gives a label for failure messages, the raw reply bytes, and the status and decoded
  // body the parser must produce. Rules shown here: a body longer than Content-Length is cut; with
  // two lengths the smaller wins (5 then 3 gives "abc"); header names ignore case and blanks;
  // Transfer-Encoding naming chunked anywhere in its list selects chunked decoding, and a later
  // identity header does not undo it.
  struct Case {
    const char* what;
    std::string bytes;
    // A uint16_t, so 65535 is the largest status the parser can accept; the rejection table checks
    // that 65536 fails.
    uint16_t status;
    std::string body;
  } cases[] = {
      {"content-length cuts extra bytes", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}xyz", 200, "{}"},
      {"no length: everything", "HTTP/1.1 404 Not Found\r\n\r\nnope", 404, "nope"},
      {"smaller length wins", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc"},
      {"header name case and blanks", "HTTP/1.1 200 OK\r\n  CONTENT-length :  +1 \r\n\r\nab", 200, "a"},
      {"line without colon skipped", "HTTP/1.1 200 OK\r\nGarbage line\r\n\r\nok", 200, "ok"},
      {"plus sign in status", "HTTP/1.1 +204 No Content\r\n\r\n", 204, ""},
      {"status 65535", "X 65535\r\n\r\n", 65535, ""},
      {"white space runs in status line", "HTTP/1.1 \t 201\r\n\r\n", 201, ""},
      {"invalid byte in body", "HTTP/1.1 200 OK\r\n\r\na\xFFz", 200, "a" + kFFFD + "z"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", 200, "Wiki"},
      {"chunk extension, no final CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n0\r\n", 200, "Wiki"},
      {"two chunks, upper-case hex",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\ntrailer: x\r\n\r\n",
       200, "abc0123456789"},
      {"chunked stays chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n", 200, "x"},
  };
  // The ASSERT stops the loop at the first case without a value, so the dereferences below never
  // touch an empty optional.
  for (const auto& c : cases) {
    auto r = parse_http_reply(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
  }
}

// Every case must give no value at all. Only a CRLF blank line ends the head (LF LF does not), the
// status must be a plain unsigned number that fits 16 bits, the head must be UTF-8, and
// Content-Length may neither exceed the bytes present nor grow on a repeat (3 then 5 fails, while
// 5 then 3 passes above). Chunk framing must be complete and well formed, and a Content-Length
// that cuts into a chunked body also fails.
TEST(ParseHttpReply, RejectsMalformedReplies) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
      {"lone LF blank line", "HTTP/1.1 200 OK\n\nbody"},
      {"empty", ""},
      {"single word status line", "HTTP/1.1\r\n\r\n"},
      {"status not a number", "HTTP/1.1 abc\r\n\r\n"},
      {"negative status", "HTTP/1.1 -1\r\n\r\n"},
      {"lone plus", "HTTP/1.1 +\r\n\r\n"},
      {"status too large", "HTTP/1.1 65536\r\n\r\n"},
      {"head not UTF-8", "HTTP/1.1 200 \xFF\r\n\r\n"},
      {"length beyond body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"},
      {"growing length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcdef"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab"},
      {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nab"},
      {"chunks without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n"},
      {"chunk shorter than size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nWiki\r\n0\r\n\r\n"},
      {"chunk data without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nWiki\r\n0\r\n\r\n"},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nWiki\r\n0\r\n\r\n"},
      {"chunk size overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n"},
      // The largest sizes must be compared with what is left, not added to
      // a position (which would wrap around and read out of bounds).
      {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nWiki\r\n0\r\n\r\n"},
      {"huge chunk size minus one",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nWiki\r\n0\r\n\r\n"},
      {"chunked body cut by content-length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n4\r\nWiki\r\n0\r\n\r\n"},
  };
  // The case label is printed when a reply that should be rejected parses.
  for (const auto& c : cases) EXPECT_FALSE(parse_http_reply(c.bytes).has_value()) << c.what;
}

// ---- Exchanges over real loopback sockets -----------------------------------------

TEST(LocalHttpGet, SendsTheExactRequestAndParsesTheReply) {
  // The JSON body is exactly 11 bytes, so the Content-Length cuts nothing.
  LoopbackServer server(LoopbackServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"jobs\":[]}"));
  // The space in the query is sent as given, not escaped, as the recorded request line shows.
  auto reply = local_http_get(server.port(), "/api/jobs?x=a b");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"jobs\":[]}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole request must match byte for byte: Host carries the loopback address and the server's
  // port, followed by Connection: close and an Accept header for JSON, with no body.
  EXPECT_EQ(requests[0], "GET /api/jobs?x=a b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nConnection: close\r\nAccept: application/json\r\n\r\n");
}

// Failures of any kind, including a chunk size far beyond the data and a server that closes
// without a byte, reach the caller as the same "not an HTTP response" text.
TEST(LocalHttpGet, ChunkedRepliesFromTheWire) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    std::string body;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", true, "hello!"},
      {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nhello\r\n0\r\n\r\n",
       false, ""},
      {"malformed status line", "HTP/1.1\r\n\r\n", false, ""},
      {"nothing at all", "", false, ""},
  };
  for (const auto& c : cases) {
    LoopbackServer server(LoopbackServer::reply(c.reply));
    auto reply = local_http_get(server.port(), "/api/state");
    ASSERT_EQ(reply.ok(), c.ok) << c.what;
    if (c.ok) EXPECT_EQ(reply->body, c.body) << c.what;
    else EXPECT_EQ(reply.error(), "not an HTTP response") << c.what;
  }
}

// The reader keeps at most 4 MiB of the whole reply, head included, and parses what it kept
// instead of failing.
TEST(LocalHttpGet, ReadsAtMostFourMebibytesWithoutError) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string big = head + std::string(5 * 1024 * 1024, 'a');
  LoopbackServer server(LoopbackServer::reply(big));
  auto reply = local_http_get(server.port(), "/big");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Worked number: 4 × 1024 × 1024 = 4194304 bytes kept, minus the 19-byte head, leaves 4194285
  // body bytes.
  EXPECT_EQ(reply->body.size(), 4u * 1024 * 1024 - head.size());

  // A length beyond the cut makes the cut reply invalid.
  std::string with_length = "HTTP/1.1 200 OK\r\nContent-Length: 5242880\r\n\r\n" + std::string(5 * 1024 * 1024, 'b');
  // 5242880 is 5 MiB, more than the bytes left after the 4 MiB cut, so the "length beyond body"
  // rule rejects the reply.
  LoopbackServer server2(LoopbackServer::reply(with_length));
  auto cut = local_http_get(server2.port(), "/big");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "not an HTTP response");
}

// The silent server accepts the connection but never answers, so only the receive time-out can end
// the call.
TEST(LocalHttpGet, SilentServerFailsWithTheReceiveTimeOut) {
  Timings t;
  t.http_receive_timeout = Ms(150);
  ScopedTimings scoped(t);
  LoopbackServer server(LoopbackServer::silent());
  auto start = std::chrono::steady_clock::now();
  auto reply = local_http_get(server.port(), "/api/jobs");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  // The time-out surfaces as the system text for EAGAIN, not as a parse error.
  EXPECT_EQ(reply.error(), os_error_text(EAGAIN));
  // The lower bound leaves 10 ms of timer slack; the upper bound shows that the shortened
  // time-out, not a longer one, ended the wait.
  EXPECT_GE(took, Ms(140));
  EXPECT_LT(took, Ms(3000));
}

// Passing shows the receive time-out bounds the whole reply rather than each read.
TEST(LocalHttpGet, APeerSendingAByteAtATimeCannotOutlastTheReceiveTimeOut) {
  Timings t;
  t.http_receive_timeout = Ms(300);
  ScopedTimings scoped(t);
  // A whole, valid reply, one byte every 20 ms (about 4 s): each byte comes
  // well inside the time-out, the reply as a whole does not.
  const std::string reply_text =
      "HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n" + std::string(150, 'x');
  // The handler gets the accepted socket and the recorded request; it stops once a send fails,
  // which happens after the client gives up and closes. MSG_NOSIGNAL keeps that failed send from
  // raising SIGPIPE in the test process.
  LoopbackServer server([reply_text](int fd, const std::string&) {
    for (char c : reply_text) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The head plus 150 bytes at 20 ms each takes several seconds, far past the 300 ms time-out.
  auto reply = local_http_get(server.port(), "/api/projects/children");
  ASSERT_FALSE(reply.ok()) << "the trickled reply was waited for to its end";
  EXPECT_EQ(reply.error(), os_error_text(EAGAIN));
}

// A refused connection must fail fast with ECONNREFUSED's text; the 400 ms bound shows the call
// neither retries nor waits out a time-out.
TEST(LocalHttpGet, ClosedPortIsRefusedAtOnce) {
  uint16_t port = glimwade::test::closed_loopback_port();
  auto start = std::chrono::steady_clock::now();
  auto reply = local_http_get(port, "/api/state");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), os_error_text(ECONNREFUSED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(400));
  // probe_engine_state reports the refusal with the same text.
  auto probe = probe_engine_state(port);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), os_error_text(ECONNREFUSED));
}

TEST(LocalHttpGet, PeerThatHangsUpIsAnErrorNotTheEndOfTheProcess) {
  // The peer closes each connection without reading, so a long request runs
  // into a closed connection. Writing there must give an error, not SIGPIPE
  // (whose default action would end this whole process).
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 (from the zeroed address) lets the kernel choose a free port, which getsockname reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::listen(lfd, 16), 0);
  const uint16_t port = ntohs(addr.sin_port);
  // Each of the 20 attempts gives the close another chance to land while the request is still
  // being written.
  constexpr int kTries = 20;
  // The thread accepts exactly kTries connections and closes each unread; it returns early if
  // accept fails.
  std::thread closer([lfd] {
    for (int i = 0; i < kTries; ++i) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::close(fd);
    }
  });
  // An 8 MiB path makes the request long enough to still be sending when the peer closes.
  const std::string long_path = "/" + std::string(8 * 1024 * 1024, 'p');
  // Every attempt must fail; reaching closer.join at all shows that no signal ended the process.
  for (int i = 0; i < kTries; ++i) {
    auto reply = local_http_get(port, long_path);
    EXPECT_FALSE(reply.ok());
  }
  // Joined before lfd is closed so that the thread never calls accept on a closed descriptor.
  closer.join();
  ::close(lfd);
}

// Passing needs the failure text to be "connection timed out" and not a refusal.
TEST(ConnectLoopback, GivesUpAfterTheConnectTimeOut) {
  // A listener whose accept queue is full drops further connection requests,
  // so the next connect stays in progress.
  Timings t;
  t.http_connect_timeout = Ms(200);
  ScopedTimings scoped(t);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // A backlog of 0 and no accept call let the queue fill after very few connections.
  ASSERT_EQ(::listen(lfd, 0), 0);
  uint16_t port = ntohs(addr.sin_port);
  // The accepted-into-queue connections are kept open here so that they keep occupying the queue.
  std::vector<platform::Fd> fillers;
  std::optional<std::string> timed_out;
  // At most eight attempts; the loop ends at the first failure, whose text is kept.
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto conn = connect_loopback_with_timeout(port);
    if (conn) fillers.push_back(std::move(*conn));
    else timed_out = conn.error();
  }
  ::close(lfd);
  ASSERT_TRUE(timed_out.has_value()) << "every connection was accepted into the queue";
  EXPECT_EQ(*timed_out, "connection timed out");
}

// probe_engine_state needs only the status line. The 200 case declares 100000 bytes but sends
// 1000, which the full parser would reject, yet the probe still gives 200.
TEST(ShortExchanges, StatusFromOneShortRead) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    uint16_t status;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'), true, 200},
      {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", true, 503},
      {"plus sign", "HTTP/1.1 +201 Created\r\n\r\n", true, 201},
      {"single word", "HTTP/1.1\r\n\r\n", false, 0},
      {"no status number", "HTTP/1.1 OK\r\n\r\n", false, 0},
      {"closed without answer", "", false, 0},
  };
  for (const auto& c : cases) {
    LoopbackServer server(LoopbackServer::reply(c.reply));
    auto status = probe_engine_state(server.port());
    ASSERT_EQ(status.ok(), c.ok) << c.what;
    if (c.ok) EXPECT_EQ(*status, c.status) << c.what;
    else EXPECT_EQ(status.error(), "not an HTTP response") << c.what;
    // The probe sends the same GET request as local_http_get, aimed at /api/state.
    EXPECT_EQ(server.requests().at(0), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(server.port()) +
                                           "\r\nConnection: close\r\nAccept: application/json\r\n\r\n")
        << c.what;
  }
}

// Any reply status, even 404, counts as a delivered post.
TEST(ShortExchanges, PostSendsTheExactRequest) {
  LoopbackServer server(LoopbackServer::reply("HTTP/1.1 404 Not Found\r\n\r\n"));
  // The body holds one two-byte character, so it is 11 bytes long: Content-Length counts bytes,
  // not characters.
  auto status = local_http_post(server.port(), "/api/packs/open-link", "{\"id\":\"\xC3\xA9\"}");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 404);  // any status counts as delivered
  // Post headers come in this exact order, with Content-Type and Content-Length before Accept and
  // the body right after the blank line.
  EXPECT_EQ(server.requests().at(0),
            "POST /api/packs/open-link HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                "Accept: application/json\r\n\r\n{\"id\":\"\xC3\xA9\"}");
}

// Posts use http_post_receive_timeout: with 50 ms for gets and 400 ms for posts, the call must
// last at least 390 ms.
TEST(ShortExchanges, PostWaitsForItsOwnReceiveTimeOut) {
  Timings t;
  t.http_receive_timeout = Ms(50);
  t.http_post_receive_timeout = Ms(400);
  ScopedTimings scoped(t);
  LoopbackServer server(LoopbackServer::silent());
  auto start = std::chrono::steady_clock::now();
  auto status = local_http_post(server.port(), "/api/x", "{}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), os_error_text(EAGAIN));
  EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(390));
}

// ---- The job list ---------------------------------------------------------------

TEST(RunningJobs, SummarisesRunningJobsInOrder) {
  // Only entries whose state is exactly "running" count; "RUNNING", missing states and non-object
  // entries are skipped, and order is kept. Kind comes from a non-empty string "kind", else from
  // "mode", else it is "collect" (entry f has the number 7). The label comes from url or name, and
  // is empty when both are empty.
  std::string body = R"({"jobs":[
    {"id":"a","state":"running","kind":"rebuild","url":"https://example.org"},
    {"id":"b","state":"done","kind":"collect","name":"old"},
    {"id":"c","state":"running","kind":"","mode":"rebuild","name":"Docs"},
    {"id":"d","state":"queued"},
    {"id":"e"},
    {"id":"f","state":"running","kind":7,"name":"","url":""},
    {"id":"g","state":"RUNNING"},
    "running", {}, 3
  ]})";
  std::vector<JobSummary> expected = {
      {"rebuild", "https://example.org"},
      {"rebuild", "Docs"},
      {"collect", ""},
  };
  EXPECT_EQ(running_jobs(body), expected);
}

TEST(RunningJobs, BodiesWithoutAJobArrayHaveNoJobs) {
  // Anything other than an object holding a "jobs" array gives no jobs; trailing text after valid
  // JSON makes the whole body count as unreadable.
  for (const char* body : {"", "not json", "[]", "{\"jobs\":{}}", "{\"jobs\":[]}", "{\"jobs\":[] } x", "null"})
    EXPECT_TRUE(running_jobs(body).empty()) << body;
}

TEST(RunningJobs, FetchedFromTheEngineOnlyOnStatus200) {
  const std::string body = R"({"jobs":[{"state":"running","name":"n"}]})";
  // This entry has no kind or mode, so it is summarised as "collect".
  LoopbackServer ok(LoopbackServer::reply("HTTP/1.1 200 OK\r\n\r\n" + body));
  auto jobs = fetch_running_jobs(ok.port());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], (JobSummary{"collect", "n"}));

  // The same body under status 500 is ignored.
  LoopbackServer not_found(LoopbackServer::reply("HTTP/1.1 500 Oops\r\n\r\n" + body));
  EXPECT_TRUE(fetch_running_jobs(not_found.port()).empty());
  // No port and a refused port both give an empty list, not an error.
  EXPECT_TRUE(fetch_running_jobs(std::nullopt).empty());
  EXPECT_TRUE(fetch_running_jobs(glimwade::test::closed_loopback_port()).empty());
}
