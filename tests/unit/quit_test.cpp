// The quit guard: its state table, its threads and the question it asks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app_state.h"
#include "fake_host.h"
#include "shell/quit.h"
#include "util/timings.h"
#include "shell/window_state.h"

namespace glimwade::quit {
namespace {

using Kind = Decision::Kind;

// ---- the state table, on the guard alone --------------------------------

struct Step {
  // Begin starts a request, Reply records an answer, and Fallback runs the timer's decision. The
  // two Asker ops call decide_after_jobs, with an empty job list or with one running job.
  enum Op { Begin, Reply, Fallback, AskerNoJobs, AskerJobs } op;
  uint64_t id = 0;
  Answer answer = Answer::Quit;
  // For Begin, expect is Ask when an id should be returned and Nothing when none should be; for
  // the other ops it is the Decision kind.
  Kind expect = Kind::Nothing;
};

// Begin ignores id and answer, and by default expects a request to start.
Step begin(Kind expect_started = Kind::Ask) { return {Step::Begin, 0, Answer::Quit, expect_started}; }
Step reply(uint64_t id, Answer a, Kind k) { return {Step::Reply, id, a, k}; }
Step fallback(uint64_t id, Kind k) { return {Step::Fallback, id, Answer::Quit, k}; }
Step asker(uint64_t id, bool jobs, Kind k) { return {jobs ? Step::AskerJobs : Step::AskerNoJobs, id, Answer::Quit, k}; }

// Traced rules: with no jobs the asker exits; with jobs it asks and the state stays Asked. A
// fallback while Asked exits, but Shown stops it. Stay drops the request, so the state returns to
// None. A new Begin makes answers to the old id do nothing. Once exiting, Begin returns no id and
// every later step yields Nothing.
TEST(QuitGuard, StateTable) {
  // For Begin, `expect` Ask means "a request starts", Nothing "none starts".
  struct Case {
    std::string name;
    std::vector<Step> steps;
    State state;
    bool exiting;
  };
  // For example, in "stay, then a second request", id 1 is dropped by Stay, Begin hands out id 2,
  // and asker(2) with jobs moves to Asked. The late Quit for id 1 yields Nothing, so the final
  // state is Asked with exiting false.
  const std::vector<Case> cases = {
      {"no jobs: exit", {begin(), asker(1, false, Kind::Exit)}, State::None, true},
      {"jobs: ask, state stays asked", {begin(), asker(1, true, Kind::Ask)}, State::Asked, false},
      {"fallback while asked: exit", {begin(), asker(1, true, Kind::Ask), fallback(1, Kind::Exit)}, State::None, true},
      {"shown stops the fallback",
       {begin(), asker(1, true, Kind::Ask), reply(1, Answer::Shown, Kind::Nothing), fallback(1, Kind::Nothing)},
       State::Shown, false},
      {"shown, then stay: keeps running",
       {begin(), asker(1, true, Kind::Ask), reply(1, Answer::Shown, Kind::Nothing), reply(1, Answer::Stay, Kind::Nothing),
        fallback(1, Kind::Nothing)},
       State::None, false},
      {"shown, then quit: exit",
       {begin(), reply(1, Answer::Shown, Kind::Nothing), reply(1, Answer::Quit, Kind::Exit)}, State::None, true},
      {"quit while asked", {begin(), reply(1, Answer::Quit, Kind::Exit), fallback(1, Kind::Nothing)}, State::None, true},
      {"stay, then a second request asks again",
       {begin(), reply(1, Answer::Stay, Kind::Nothing), begin(), asker(2, true, Kind::Ask),
        reply(1, Answer::Quit, Kind::Nothing)},
       State::Asked, false},
      {"answers for an old id are ignored",
       {begin(), begin(), reply(1, Answer::Quit, Kind::Nothing), reply(1, Answer::Shown, Kind::Nothing)}, State::Asked,
       false},
      {"two requests: only the second decides",
       {begin(), begin(), asker(1, false, Kind::Nothing), fallback(1, Kind::Nothing), asker(2, false, Kind::Exit)},
       State::None, true},
      {"answer without a request", {reply(0, Answer::Quit, Kind::Nothing), reply(1, Answer::Quit, Kind::Nothing)},
       State::None, false},
      {"asker after the request was dropped",
       {begin(), reply(1, Answer::Stay, Kind::Nothing), asker(1, false, Kind::Nothing)}, State::None, false},
      {"fallback after shown and a new request",
       {begin(), reply(1, Answer::Shown, Kind::Nothing), begin(), fallback(1, Kind::Nothing), fallback(2, Kind::Exit)},
       State::None, true},
      {"once exiting, nothing changes",
       {begin(), asker(1, false, Kind::Exit), begin(Kind::Nothing), reply(1, Answer::Stay, Kind::Nothing),
        reply(2, Answer::Quit, Kind::Nothing), fallback(1, Kind::Nothing)},
       State::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Guard per case makes ids start at 1 again, which the steps' hard-coded ids rely on.
    Guard guard;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      switch (s.op) {
        case Step::Begin: {
          // begin_quit_request returns an optional id, and it is empty once the guard is exiting.
          auto id = begin_quit_request(guard);
          EXPECT_EQ(id.has_value(), s.expect == Kind::Ask);
          break;
        }
        case Step::Reply:
          EXPECT_EQ(record_quit_answer(guard, s.id, s.answer).kind, s.expect);
          break;
        case Step::Fallback:
          EXPECT_EQ(decide_on_fallback(guard, s.id).kind, s.expect);
          break;
        case Step::AskerNoJobs:
          EXPECT_EQ(decide_after_jobs(guard, s.id, {}).kind, s.expect);
          break;
        case Step::AskerJobs:
          // A single running job is enough to turn an exit into an Ask.
          EXPECT_EQ(decide_after_jobs(guard, s.id, {{"collect", "https://example.com/"}}).kind, s.expect);
          break;
      }
    }
    // The final state and the exiting flag are read under the guard's lock after all steps have
    // run.
    auto g = guard.data.lock();
    EXPECT_EQ(g->state, c.state);
    EXPECT_EQ(g->exiting, c.exiting);
  }
}

// Ids go 1, then 2, and a poisoned lock is still taken, so the quit answer for id 2 exits.
TEST(QuitGuard, IdsCountUpAndAPoisonedLockIsUsedAllTheSame) {
  Guard guard;
  EXPECT_EQ(begin_quit_request(guard), 1u);
  guard.data.poison();
  EXPECT_EQ(begin_quit_request(guard), 2u);
  EXPECT_EQ(record_quit_answer(guard, 2, Answer::Quit).kind, Kind::Exit);
}

// Job entries keep their input order, each is written with kind before name, and an empty name is
// kept.
TEST(QuitPayload, KeepsOrderAndFieldOrder) {
  EXPECT_EQ(quit_question_payload({}), R"({"running":[]})");
  EXPECT_EQ(quit_question_payload({{"rebuild", "https://a.example/"}, {"collect", ""}}),
            R"({"running":[{"kind":"rebuild","name":"https://a.example/"},{"kind":"collect","name":""}]})");
}

// The job name contains a quote, a closing script tag and the U+2028 and U+2029 separators. None
// of them may appear raw in the script, and the request id must still be embedded as "id: 7,".
TEST(QuitScript, SiteTextCannotBreakOutOfTheScript) {
  const std::string hostile = "x\"); window.evil(); (\"</script><script>\u2028\u2029\\";
  std::string script = quit_question_script(7, {{"collect", hostile}});
  EXPECT_EQ(script.find("window.evil(); (\""), std::string::npos);
  EXPECT_EQ(script.find("</script"), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(script.find("\u2029"), std::string::npos);
  EXPECT_NE(script.find("id: 7,"), std::string::npos);
}

// ---- with the fake host and real threads ---------------------------------

// Answers one GET with a 200 and the body, then closes.
class TinyServer {
 public:
  // The zero-initialised address has port 0, so bind takes a free loopback port, and getsockname
  // reads back which one.
  explicit TinyServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      // The request is read only up to the blank line that ends the headers, since a GET carries
      // no body here.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting down the listening socket lets a thread still waiting in accept get an error and
  // return, so join cannot hang when no client came.
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Joining first means request_ has been written completely. The thread is then replaced with an
  // empty one so that the destructor's join still has a joinable thread.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

class QuitThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t;
    t.quit_fallback = Ms(300);
    set_timings(t);
    host.manage_state(guard);
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(host.create_window(spec));
    host.with_window("main", [](test::FakeWindow& w) {
      // Starting hidden lets tests see whether asking the question showed the window. Port 4000
      // matches the engine that engine_at_4000 installs.
      w.visible = false;
      w.url = "http://127.0.0.1:4000/";
    });
  }
  // Sleeping the fallback time plus 100 ms lets detached timer threads end before timings are
  // reset and the host is destroyed.
  void TearDown() override {
    // Detached fallback threads end within their (shortened) sleep.
    std::this_thread::sleep_for(timings().quit_fallback + Ms(100));
    set_timings(Timings{});
  }
  // Polls every 5 ms until an exit code appears or the limit passes.
  bool wait_exit(Ms limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!host.exit_code() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return host.exit_code().has_value();
  }
  // The engine of the main window's page (127.0.0.1:4000).
  void engine_at_4000() {
    // Puts a disowned EngineProcess on port 4000 into a new AppState, so the main window's page
    // counts as the engine's own.
    auto state = std::make_shared<AppState>();
    host.manage_state(state);
    EngineProcess engine;
    engine.disown();
    engine.port = 4000;
    *state->engine.lock() = std::move(engine);
  }
  bool wait_script(Ms limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (host.window("main").scripts.empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !host.window("main").scripts.empty();
  }

  test::FakeHost host;
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
};

// Without an engine there are no jobs to ask about, so the exit comes before the fallback time,
// the window stays hidden and no script runs.
TEST_F(QuitThreads, NoEngineExitsAtOnceWithoutShowingTheWindow) {
  auto start = std::chrono::steady_clock::now();
  request_quit(host);
  ASSERT_TRUE(wait_exit(Ms(2000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, timings().quit_fallback);
  EXPECT_EQ(host.exit_code(), 0);
  EXPECT_FALSE(host.window("main").visible);
  EXPECT_TRUE(host.window("main").scripts.empty());
}

// A host with no Guard state exits with code 0 directly inside request_quit.
TEST_F(QuitThreads, WithoutAGuardTheApplicationExits) {
  test::FakeHost bare;
  request_quit(bare);
  EXPECT_EQ(bare.exit_code(), 0);
}

// Only running jobs are listed; the done and queued ones are dropped. An empty "kind" is taken
// from "mode", and the name comes from "url" or "name", which gives two entries.
TEST_F(QuitThreads, RunningJobsAskThePageAndAnswersDecide) {
  TinyServer server(R"({"jobs":[)"
                    R"({"state":"running","kind":"rebuild","url":"https://a.example/"},)"
                    R"({"state":"done","kind":"collect","name":"old"},)"
                    R"({"state":"running","kind":"","mode":"rebuild","name":"Shop"},)"
                    R"({"state":"queued","name":"later"}]})");
  engine_at_4000();
  auto id = begin_quit_request(*guard);
  ASSERT_EQ(id, 1u);
  // ask_quit_question blocks while it fetches the jobs, so it runs on its own thread and is joined
  // before the request is checked.
  std::thread asker([&] { ask_quit_question(host, *id, server.port()); });
  asker.join();
  EXPECT_NE(server.request().find("GET /api/jobs "), std::string::npos);
  ASSERT_TRUE(wait_script(Ms(1000)));
  auto w = host.window("main");
  EXPECT_TRUE(w.visible);
  EXPECT_NE(w.scripts[0].find(
                R"({"running":[{"kind":"rebuild","name":"https://a.example/"},{"kind":"rebuild","name":"Shop"}]})"),
            std::string::npos)
      << w.scripts[0];
  EXPECT_FALSE(host.exit_code().has_value());

  // The answer "QUIT" in capitals does not quit. "shown" then stops the fallback, so the timer run
  // below leaves the application running.
  EXPECT_TRUE(quit_reply(host, 1, "QUIT").is_null());
  EXPECT_TRUE(quit_reply(host, 1, "shown").is_null());
  quit_fallback_timer(host, 1);  // too late to quit: the page shows its question
  EXPECT_FALSE(host.exit_code().has_value());
  EXPECT_TRUE(quit_reply(host, 1, "stay").is_null());
  EXPECT_FALSE(host.exit_code().has_value());
  // "stay" dropped request 1, so a later "quit" for it does nothing.
  EXPECT_TRUE(quit_reply(host, 1, "quit").is_null());  // the request is gone
  EXPECT_FALSE(host.exit_code().has_value());

  // A second request gets id 2, and "quit" for it exits with code 0.
  EXPECT_EQ(begin_quit_request(*guard), 2u);
  EXPECT_TRUE(quit_reply(host, 2, "quit").is_null());
  EXPECT_EQ(host.exit_code(), 0);
}

// The page never answers, so ask_quit_question returns without exiting. The exit comes only from
// the timer thread, and no sooner than the 300 ms fallback.
TEST_F(QuitThreads, APageThatNeverAnswersIsQuitByTheFallback) {
  TinyServer server(R"({"jobs":[{"state":"running","name":"Shop"}]})");
  engine_at_4000();
  auto id = begin_quit_request(*guard);
  auto start = std::chrono::steady_clock::now();
  std::thread fallback([&] { quit_fallback_timer(host, *id); });
  ask_quit_question(host, *id, server.port());
  EXPECT_FALSE(host.exit_code().has_value());
  fallback.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings().quit_fallback);
  EXPECT_EQ(host.exit_code(), 0);
}

// The socket is bound but never listening, so connecting to it is refused. That is treated as no
// jobs and the application exits. The socket is closed only after the ask, so the port stays
// reserved until then.
TEST_F(QuitThreads, AnEngineThatDoesNotAnswerCountsAsNoJobs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // a port with nobody listening
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  auto id = begin_quit_request(*guard);
  ask_quit_question(host, *id, port);
  ::close(fd);
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(QuitThreads, OnlyTheEnginesOwnPageIsAsked) {
  // The engine's port under another name, another port, no engine: the
  // jobs' names go nowhere and the application quits as for a page without
  // the question's hook.
  for (const char* page : {"http://localhost:4000/", "http://[::1]:4000/", "http://127.0.0.1:4001/", ""}) {
    SCOPED_TRACE(page);
    test::FakeHost other;
    auto g = std::make_shared<Guard>();
    other.manage_state(g);
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(other.create_window(spec));
    other.with_window("main", [&](test::FakeWindow& w) { w.url = page; });
    // The empty-URL row installs no engine, which covers the no-engine case.
    if (*page) {
      auto state = std::make_shared<AppState>();
      other.manage_state(state);
      EngineProcess engine;
      engine.disown();
      engine.port = 4000;
      *state->engine.lock() = std::move(engine);
    }
    auto id = begin_quit_request(*g);
    apply_quit_decision(other, decide_after_jobs(*g, *id, {{"collect", "Shop"}}));
    EXPECT_EQ(other.exit_code(), 0);
    EXPECT_TRUE(other.window("main").scripts.empty());
  }
}

// With the main window closed there is no page to ask, so the decision exits instead.
TEST_F(QuitThreads, NoMainWindowExitsInsteadOfAsking) {
  ASSERT_TRUE(host.close("main"));
  auto id = begin_quit_request(*guard);
  apply_quit_decision(host, decide_after_jobs(*guard, *id, {{"collect", "x"}}));
  EXPECT_EQ(host.exit_code(), 0);
}

// The port is returned only when an engine is in the slot and the slot can be taken at once.
// Without AppState, with an empty slot, with the slot held by another thread or with a poisoned
// slot, the answer is nullopt.
TEST_F(QuitThreads, ThePortIsReadWithoutWaitingForTheEngineSlot) {
  EXPECT_EQ(engine_port_without_waiting(host), std::nullopt);  // no AppState
  auto state = std::make_shared<AppState>();
  host.manage_state(state);
  EXPECT_EQ(engine_port_without_waiting(host), std::nullopt);  // empty slot
  {
    auto slot = state->engine.lock();
    EngineProcess engine;
    engine.disown();
    engine.port = 4711;
    *slot = std::move(engine);
  }
  EXPECT_EQ(engine_port_without_waiting(host), 4711);
  {
    // held makes sure the other thread owns the lock before the check runs, and release keeps it
    // locked until the check is done.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      auto slot = state->engine.lock();
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(engine_port_without_waiting(host), std::nullopt);  // taken: no waiting
    release = true;
    holder.join();
  }
  // After the slot is poisoned the port is no longer reported, though lock still gives access so
  // the engine can be reset.
  state->engine.poison();
  EXPECT_EQ(engine_port_without_waiting(host), std::nullopt);
  state->engine.lock()->reset();
}

}  // namespace
}  // namespace glimwade::quit
