// The engine's output, end and start against real engine processes: a
// chatty engine's log stays within the size rule, long output without a
// line feed, what the engine leaves behind in a session of its own, the
// line that says how the engine ended, and a port that another program
// takes before the engine binds it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "engine/diagnostics.h"
#include "engine_fixture.h"
#include "engine_wrapper.h"
#include "platform/orphans.h"

namespace glimwade {
namespace {

using test::EngineFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string read_or_empty(const std::string& path) {
  try {
    return test::read_text(path);
  } catch (...) {
    return "";
  }
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EngineOutput : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // As the application is: what the engine leaves behind comes to us.
    ASSERT_TRUE(platform::become_subreaper());
  }
  void TearDown() override {
    EngineFixture::TearDown();
    set_log_size_limit_for_test(0);
  }
  std::string log_path() { return tmp / "logs/engine.log"; }
  test::ScopedEnv wrapped{"GLIMWADE_DESKTOP_NODE", test::write_engine_wrapper(tmp.path()).c_str()};
};

TEST_F(EngineOutput, AChattyEnginesLogStaysWithinTheSizeRule) {
  const uint64_t limit = 64 * 1024;
  set_log_size_limit_for_test(limit);
  test::ScopedEnv flood("GLIMWADE_TEST_FLOOD", "400000");  // to each stream
  auto r = ensure_engine(host, false);
  ASSERT_TRUE(r.ok()) << r.error();
  remember(running_port());
  // The end mark comes last on standard output; what was still in the
  // standard error pipe may follow it and move it into engine.log.1.
  ASSERT_TRUE(eventually([&] {
    return (read_or_empty(log_path()) + read_or_empty(log_path() + ".1")).find("FLOOD-END") != std::string::npos;
  })) << "the engine's output did not reach the log";
  // 800 KB were written; the log and the one moved aside keep the newest.
  EXPECT_LE(fs::file_size(log_path()), limit);
  ASSERT_TRUE(fs::exists(log_path() + ".1"));
  EXPECT_LE(fs::file_size(log_path() + ".1"), limit);
  EXPECT_NE(read_or_empty(log_path() + ".1").find("chatty engine output"), std::string::npos);
}

TEST_F(EngineOutput, TheReadyLineIsFoundAfterLongOutputWithoutLineFeeds) {
  test::ScopedEnv bar("GLIMWADE_TEST_UNTERMINATED", std::to_string(8 << 20).c_str());
  auto r = ensure_engine(host, false);
  ASSERT_TRUE(r.ok()) << r.error();
  const uint16_t port = running_port();
  remember(port);
  EXPECT_NE(read_or_empty(log_path()).find("GLIMWADE_READY " + std::to_string(port) + "\n"), std::string::npos);
}

TEST_F(EngineOutput, WhatTheEngineStartedInASessionOfItsOwnEndsWithIt) {
  const std::string pid_file = tmp / "orphan.pid";
  test::ScopedEnv orphan("GLIMWADE_TEST_ORPHAN", pid_file.c_str());
  ASSERT_TRUE(ensure_engine(host, false).ok());
  remember(running_port());
  ASSERT_TRUE(eventually([&] { return !read_or_empty(pid_file).empty(); }));
  const pid_t first = std::stoi(read_or_empty(pid_file));
  EXPECT_TRUE(test::process_alive(first));
  fs::remove(pid_file);

  // A restart ends the first engine's orphan, not the new engine's.
  ASSERT_TRUE(ensure_engine(host, true).ok());
  remember(running_port());
  ASSERT_TRUE(eventually([&] { return !read_or_empty(pid_file).empty(); }));
  const pid_t second = std::stoi(read_or_empty(pid_file));
  EXPECT_TRUE(eventually([&] { return !test::process_alive(first); }, 5s)) << "the first orphan outlived its engine";
  EXPECT_TRUE(test::process_alive(second));

  // The exit path ends the rest.
  exit_stop(host);
  EXPECT_FALSE(test::process_alive(second)) << "the orphan outlived the exit";
  seen_pids.insert(first);
  seen_pids.insert(second);
}

TEST_F(EngineOutput, TheLogSaysHowTheEngineEnded) {
  {
    test::ScopedEnv mode("GLIMWADE_FAKE_MODE", "exit-at-once");
    auto r = ensure_engine(host, false);
    ASSERT_FALSE(r.ok());
    const std::string log = read_or_empty(log_path());
    EXPECT_EQ(count_of(log, " ended (exit status: 1)\n"), 1u) << log;
    EXPECT_NE(r.error().find(" ended (exit status: 1)"), std::string::npos) << r.error();
  }
  ASSERT_TRUE(ensure_engine(host, false).ok());
  const uint16_t port = running_port();
  const pid_t pid = running_pid();
  remember(port);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::wait_until_ended(pid));
  const std::string text = diagnostic_text(host);
  const std::string line = "--- GlimWade app server on 127.0.0.1:" + std::to_string(port) + " ended (signal: 9 (SIGKILL))";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  const std::string log = read_or_empty(log_path());
  EXPECT_EQ(count_of(log, line + "\n"), 1u) << log;
  // Said once: the record's later looks do not repeat it.
  (void)diagnostic_text(host);
  exit_stop(host);
  EXPECT_EQ(count_of(read_or_empty(log_path()), " ended ("), 2u) << read_or_empty(log_path());
}

TEST_F(EngineOutput, APortTakenBeforeTheEngineBindsItStartsAgainOnANewPort) {
  test::TempDir counts;
  test::ScopedEnv take("GLIMWADE_TEST_TAKE_PORT", (counts.path() + ":1").c_str());
  auto r = ensure_engine(host, false);
  ASSERT_TRUE(r.ok()) << r.error();
  const uint16_t port = running_port();
  remember(port);
  EXPECT_EQ(read_or_empty(counts / "starts"), "2");
  const std::string log = read_or_empty(log_path());
  EXPECT_EQ(count_of(log, "--- starting GlimWade app server on 127.0.0.1:"), 2u) << log;
  // The first engine was stopped (or ended on its own, the address in use)
  // before the second start.
  EXPECT_LT(log.find(" ended ("), log.rfind("--- starting GlimWade app server")) << log;
  EXPECT_EQ(*r, "http://127.0.0.1:" + std::to_string(port) + "/");
  const pid_t thief = std::stoi(read_or_empty(counts / "thief-1"));
  EXPECT_TRUE(eventually([&] { return !test::process_alive(thief); }, 5s)) << "the port's taker was left running";
}

TEST_F(EngineOutput, APortTakenAtEveryStartFailsWithItsOwnText) {
  test::TempDir counts;
  test::ScopedEnv take("GLIMWADE_TEST_TAKE_PORT", (counts.path() + ":100").c_str());
  auto r = ensure_engine(host, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("GlimWade could not start: another program took its port before it could "
                                    "listen, at each of 4 starts (ports "))
      << r.error();
  EXPECT_EQ(read_or_empty(counts / "starts"), "4");
  EXPECT_FALSE(state->engine.lock()->has_value());
  EXPECT_TRUE(host.window("main").navigations.empty());
  for (int i = 1; i <= 4; ++i) {
    const pid_t thief = std::stoi(read_or_empty(counts / ("thief-" + std::to_string(i))));
    EXPECT_TRUE(eventually([&] { return !test::process_alive(thief); }, 5s)) << "taker " << i << " left running";
  }
}

}  // namespace
}  // namespace glimwade
