// The job watcher's reading of /api/jobs, its job tracking, the stopped
// reasons and the badge, on the fake host.
#include <gtest/gtest.h>

#include "fake_host.h"
#include "loopback_server.h"
#include "engine/app_state.h"
#include "engine/job_watcher.h"
#include "util/log.h"
#include "util/timings.h"

namespace glimwade {
namespace {

using test::FakeHost;
using Json = nlohmann::json;

std::string reply(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

TEST(JobsReply, ReadsStatusHeadAndBody) {
  struct Case {
    std::string raw;
    std::string error;  // empty: accepted
    std::string body;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const Case cases[] = {
      {reply(ok + "\r\nContent-Length: 2", "{\"jobs\":[]}"), "", "{\"jobs\":[]}"},  // length ignored
      {reply("HTTP/1.1 +200 OK", "[]"), "", "[]"},
      {reply("HTTP/1.1 404 Not Found", "{}"), "HTTP 404", ""},
      {reply("HTTP/1.1", "{}"), "not an HTTP response", ""},
      {reply("HTTP/1.1 + OK", "{}"), "not an HTTP response", ""},
      {"HTTP/1.1 200 OK\r\n{}", "no HTTP header", ""},
      {reply(ok, "not json"), "not JSON: ", ""},
      {reply(ok, "{} \n"), "", "{} \n"},
      {reply(ok + "\r\nTRANSFER-ENCODING: gzip, chunked", "4\r\n{\"a\"\r\n3;x=y\r\n:1}\r\n0\r\n\r\n"), "", "{\"a\":1}"},
      {reply(ok + "\r\nTransfer-Encoding: chunked", "2\r\n{}\r\n0\r\n"), "", "{}"},
      {reply(ok + "\r\nTransfer-Encoding: chunked", "2\r\n{}\r\n"), "bad chunk", ""},
      {reply(ok + "\r\nTransfer-Encoding: chunked", "zz\r\n{}\r\n0\r\n\r\n"), "bad chunk size", ""},
      {reply(ok + "\r\nTransfer-Encoding: chunked", "9\r\n{}\r\n"), "short chunk", ""},
      // Sizes are compared with what is left, so the largest cannot wrap around.
      {reply(ok + "\r\nTransfer-Encoding: chunked", "ffffffffffffffff\r\n{}\r\n0\r\n\r\n"), "short chunk", ""},
      {reply(ok + "\r\nTransfer-Encoding: chunked", "fffffffffffffffe\r\n{}\r\n0\r\n\r\n"), "short chunk", ""},
      {reply(ok + "\r\nTransfer-Encoding: chunked", "10000000000000000\r\n{}\r\n"), "bad chunk size", ""},
      // Only a line that begins with the header name switches chunking on.
      {reply(ok + "\r\nX-Transfer-Encoding: chunked", "{}"), "", "{}"},
      // A head that is not UTF-8 is read with replacement characters.
      {reply("HTTP/1.1 200 \xff", "{}"), "", "{}"},
  };
  for (const auto& c : cases) {
    auto r = read_jobs_reply(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.raw << " -> " << r.error();
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.raw << " -> " << r.error();
    }
  }
}

TEST(JobsReply, TwoMebibyteLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string fits = head + "\"" + std::string(kJobsReplyLimit - head.size() - 2, 'a') + "\"";
  ASSERT_EQ(fits.size(), kJobsReplyLimit);
  EXPECT_TRUE(read_jobs_reply(fits).ok());
  EXPECT_EQ(read_jobs_reply(fits + " ").error(), "response too large");
}

TEST(JobTracking, FollowsRunningJobsUntilTheyFinish) {
  JobWatcher w;
  auto jobs = [](std::vector<std::pair<const char*, const char*>> list) {
    Json a = Json::array();
    for (auto& [id, state] : list) a.push_back({{"id", id}, {"state", state}});
    return Json{{"jobs", a}};
  };
  EXPECT_EQ(w.track_jobs(jobs({{"a", "running"}, {"b", "running"}, {"c", "running"}, {"q", "queued"}})), 0u);
  // A job first seen finished is not counted; "queued" keeps a tracked job.
  EXPECT_EQ(w.track_jobs(jobs({{"a", "done"}, {"b", "queued"}, {"z", "done"}})), 1u);
  EXPECT_EQ(w.tracked, (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(w.track_jobs(jobs({{"b", "failed"}, {"c", "cancelled"}})), 2u);
  EXPECT_TRUE(w.tracked.empty());
  w.tracked = {"s"};
  EXPECT_EQ(w.track_jobs(jobs({{"s", "stopped"}})), 1u);

  // Elements without a text id are skipped; a missing state is "".
  w.tracked = {"x"};
  Json odd = {{"jobs", Json::array({1, Json{{"id", 5}, {"state", "done"}}, Json{{"id", "x"}}})}};
  EXPECT_EQ(w.track_jobs(odd), 0u);
  EXPECT_EQ(w.tracked, (std::set<std::string>{"x"}));
  EXPECT_EQ(w.track_jobs(Json{{"jobs", "no"}}), 0u);
  EXPECT_EQ(w.track_jobs(Json::array()), 0u);
}

TEST(StoppedReason, AgainJobOrOne) {
  Timings t;
  t.stopped_again_window = Ms(60'000);
  set_timings(t);
  using Clock = JobWatcher::Clock;
  const auto now = Clock::now();
  struct Case {
    std::optional<Clock::duration> since_previous;
    bool running;
    const char* reason;
  };
  const Case cases[] = {
      {std::nullopt, false, "1"},
      {std::nullopt, true, "job"},
      {std::chrono::seconds(60), false, "again"},
      {std::chrono::seconds(60) + std::chrono::nanoseconds(1), true, "job"},
      {std::chrono::seconds(60) + std::chrono::nanoseconds(1), false, "1"},
      {-std::chrono::seconds(5), false, "again"},  // a clock that reads earlier counts as zero
  };
  for (const auto& c : cases) {
    JobWatcher w;
    w.running_jobs_seen = c.running;
    if (c.since_previous) w.previous_self_end = now - *c.since_previous;
    EXPECT_EQ(w.end_reason(now), c.reason);
  }
  set_timings(Timings{});
}

struct HostWithMain {
  FakeHost host;
  std::vector<std::string> lines;
  HostWithMain(const std::string& page) {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = platform::WindowUrl::External(page);
    host.create_window(spec);
    set_stderr_sink([this](const std::string& l) { lines.push_back(l); });
  }
  ~HostWithMain() { set_stderr_sink(nullptr); }
};

TEST(EngineEnd, SendsTheMainWindowToTheStoppedPage) {
  struct Case {
    std::string page;
    bool running;
    std::vector<std::string> navigations;
  };
  const std::string stopped = "glimwade-app://localhost/index.html?stopped=";
  const Case cases[] = {
      {"http://127.0.0.1:4123/", false, {stopped + "1"}},
      {"http://127.0.0.1:4123/", true, {stopped + "job"}},
      {"glimwade-app://localhost/index.html", true, {}},  // an app page is left alone
  };
  for (const auto& c : cases) {
    HostWithMain h(c.page);
    JobWatcher w;
    w.running_jobs_seen = c.running;
    w.tracked = {"kept"};
    w.polled_port = 4123;
    auto now = JobWatcher::Clock::now();
    w.engine_ended(h.host, now);
    EXPECT_EQ(h.host.window("main").navigations, c.navigations) << c.page;
    EXPECT_EQ(h.lines, std::vector<std::string>{"GlimWade's engine ended on its own (see the engine log)"});
    EXPECT_FALSE(w.running_jobs_seen);
    EXPECT_EQ(w.previous_self_end, now);
    EXPECT_EQ(w.tracked, std::set<std::string>{"kept"});
    EXPECT_EQ(w.polled_port, 4123);
  }
  // A second end right after the first.
  HostWithMain h("http://127.0.0.1:4123/");
  JobWatcher w;
  w.engine_ended(h.host, JobWatcher::Clock::now());
  w.running_jobs_seen = true;
  w.engine_ended(h.host, JobWatcher::Clock::now());
  EXPECT_EQ(h.host.window("main").navigations.back(), stopped + "again");
  // An address that cannot be read counts as another page.
  HostWithMain q("glimwade-app://localhost/index.html");
  q.host.fail_queries = true;
  JobWatcher w2;
  w2.engine_ended(q.host, JobWatcher::Clock::now());
  EXPECT_EQ(q.host.window("main").navigations, std::vector<std::string>{stopped + "1"});
}

TEST(FinishedJobs, BadgeOnlyInTheBackground) {
  struct Case {
    bool focused, visible, minimized, fail;
    bool shown;
  };
  const Case cases[] = {
      {true, true, false, false, false},
      {false, true, false, false, true},
      {true, false, false, false, true},
      {true, true, true, false, true},
      {true, true, false, true, true},  // a failed focus query counts as not focused
  };
  for (const auto& c : cases) {
    badge_count = 0;
    HostWithMain h("http://127.0.0.1:4123/");
    h.host.with_window("main", [&](test::FakeWindow& win) {
      win.focused = c.focused;
      win.visible = c.visible;
      win.minimized = c.minimized;
    });
    h.host.fail_queries = c.fail;
    show_finished_jobs(h.host, 3);
    h.host.fail_queries = false;
    EXPECT_EQ(h.host.window("main").attention_requests, c.shown ? 1 : 0);
    EXPECT_EQ(badge_count.load(), c.shown ? 3u : 0u);
    if (c.shown) EXPECT_EQ(h.host.badge_history(), (std::vector<std::optional<int64_t>>{3}));
    else EXPECT_TRUE(h.host.badge_history().empty());
  }
  badge_count = 120;
  HostWithMain h("http://127.0.0.1:4123/");
  show_finished_jobs(h.host, 1);
  EXPECT_EQ(badge_count.load(), 121u);
  EXPECT_EQ(h.host.badge_history(), (std::vector<std::optional<int64_t>>{99}));
  show_finished_jobs(h.host, 0);
  EXPECT_EQ(h.host.window("main").attention_requests, 1);
  badge_count = 0;
}

}  // namespace
}  // namespace glimwade

namespace glimwade {
namespace {

TEST(WatcherPass, SkipsWithoutStateOrWithAPoisonedSlot) {
  HostWithMain bare("http://127.0.0.1:4123/");
  JobWatcher w;
  w.pass(bare.host);  // no AppState
  auto state = std::make_shared<AppState>();
  bare.host.manage_state(state);
  w.pass(bare.host);  // empty slot
  state->engine.poison();
  w.pass(bare.host);
  EXPECT_TRUE(bare.host.window("main").navigations.empty());
  EXPECT_TRUE(bare.lines.empty());
  EXPECT_EQ(w.polled_port, 0);
  EXPECT_FALSE(engine_port(bare.host).has_value());

  // The exit path still closes the script registry.
  child_groups().reopen();
  exit_stop(bare.host);
  EXPECT_TRUE(child_groups().closed());
  child_groups().reopen();
}

}  // namespace
}  // namespace glimwade

namespace glimwade {
namespace {

using test::LoopbackServer;

std::string jobs_reply(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

// A main window in the background (where a finished job would show) and a
// watcher that follows the running job "a" of an engine since gone.
class JobPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    h.host.with_window("main", [](test::FakeWindow& w) { w.focused = false; });
    badge_count = 0;
    LoopbackServer engine(LoopbackServer::reply(jobs_reply(R"({"jobs":[{"id":"a","state":"running"}]})")));
    w.poll_jobs(h.host, engine.port());
    ASSERT_EQ(w.tracked, std::set<std::string>{"a"});
    ASSERT_TRUE(w.running_jobs_seen);
  }
  HostWithMain h{"http://127.0.0.1:4123/"};
  JobWatcher w;
};

TEST_F(JobPoll, FailedRepliesChangeNothingButThePolledPort) {

  const std::string failures[] = {
      "HTTP/1.1 404 Not Found\r\n\r\n{\"jobs\":[{\"id\":\"a\",\"state\":\"done\"}]}",
      "HTTP/1.1 200 OK\r\n{\"jobs\":[{\"id\":\"a\",\"state\":\"done\"}]}",
      jobs_reply("{\"jobs\":[{\"id\":\"a\",\"state\":\"done\"}]} trailing"),
  };
  for (const auto& raw : failures) {
    // Each reply comes from a server of its own; the watcher has polled
    // that port before, so only the reply decides.
    LoopbackServer server(LoopbackServer::reply(raw));
    JobWatcher same = w;
    same.polled_port = server.port();
    same.poll_jobs(h.host, server.port());
    EXPECT_EQ(same.tracked, std::set<std::string>{"a"}) << raw;
    EXPECT_TRUE(same.running_jobs_seen) << raw;
    EXPECT_EQ(same.polled_port, server.port()) << raw;
  }
  EXPECT_EQ(badge_count.load(), 0u);
  EXPECT_EQ(h.host.window("main").attention_requests, 0);

  // A refused connection still records the port it tried.
  const uint16_t closed = test::closed_loopback_port();
  w.poll_jobs(h.host, closed);
  EXPECT_EQ(w.polled_port, closed);
}

TEST_F(JobPoll, ANewPortForgetsTheJobsOfTheOldEngine) {
  // The restarted engine reports the job finished: first seen finished there, not counted.
  LoopbackServer new_engine(
      LoopbackServer::reply(jobs_reply(R"({"jobs":[{"id":"a","state":"done"},{"id":"b","state":"running"}]})")));
  w.poll_jobs(h.host, new_engine.port());
  EXPECT_EQ(w.tracked, std::set<std::string>{"b"});
  EXPECT_EQ(badge_count.load(), 0u);
  EXPECT_EQ(h.host.window("main").attention_requests, 0);
  EXPECT_EQ(w.polled_port, new_engine.port());
}

}  // namespace
}  // namespace glimwade
