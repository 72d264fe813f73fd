// The diagnostic text, the job list and the sign-in poll against the
// stand-in engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "engine/diagnostics.h"
#include "engine_fixture.h"
#include "engine/jobs.h"
#include "engine/signin.h"
#include "util/log.h"

namespace glimwade::test {

class DiagnosticsEngineTest : public EngineFixture {};

TEST_F(DiagnosticsEngineTest, RunningEngineShowsItsPortButNeverItsPersonKey) {
  auto started = ensure_engine(host, false);
  ASSERT_TRUE(started.ok()) << started.error();
  uint16_t port = running_port();
  // Records the engine's processes so TearDown can check that they were stopped.
  remember(port);
  std::string key, log_path;
  {
    auto g = state->engine.lock();
    key = (*g)->person_key;
    log_path = (*g)->log_path;
  }
  ASSERT_EQ(key.size(), 64u);
  {
    // Appends a line to the engine's own log that holds the key twice and a user:password in a
    // URL. This lets the checks below cover what diagnostic_text copies from the log.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string line = "person key " + key + " at http://me:pw@127.0.0.1:" + std::to_string(port) + "/?k=" + key + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }

  std::string text = diagnostic_text(host);
  // Newlines on both sides make the engine status match a whole line.
  EXPECT_NE(text.find("\nEngine: running on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  // Each secret becomes <secret>: the plain key, the credentials before @ and the query value. The
  // port stays.
  EXPECT_NE(text.find("person key <secret> at http://<secret>@127.0.0.1:" + std::to_string(port) + "/?k=<secret>\n"),
            std::string::npos)
      << text;
  // The engine's own start line from the log still appears in the text.
  EXPECT_NE(text.find("--- starting GlimWade app server on 127.0.0.1:"), std::string::npos) << text;

  // An engine that has ended counts as not running, and its key still never shows.
  ::kill(running_pid(), SIGKILL);
  // Polls up to 200 times at 10 ms, about 2 s, until the killed engine is reported as not running.
  for (int i = 0; i < 200 && text.find("Engine: not running") == std::string::npos; ++i) {
    usleep(10'000);
    text = diagnostic_text(host);
  }
  EXPECT_NE(text.find("\nEngine: not running\n"), std::string::npos) << text;
  // The log still holds the key, and it stays hidden after the engine has ended.
  EXPECT_EQ(text.find(key), std::string::npos) << text;
}

TEST_F(DiagnosticsEngineTest, JobListAndSigninPollReachTheEngine) {
  ScopedEnv fake_jobs("GLIMWADE_FAKE_JOBS", "a:100,b:0");
  auto started = ensure_engine(host, false);
  ASSERT_TRUE(started.ok()) << started.error();
  uint16_t port = running_port();
  remember(port);

  auto jobs = fetch_running_jobs(port);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], (JobSummary{"collect", "Job a"}));

  std::vector<std::string> lines;
  set_stderr_sink([&](const std::string& l) { lines.push_back(l); });
  // poll_signin returns a thread. join waits for the poll to end before the sink is removed and
  // the events are read.
  poll_signin(host, port).join();
  set_stderr_sink(nullptr);
  // Nothing written to stderr means the poll reported no error.
  EXPECT_TRUE(lines.empty());
  auto events = host.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "account-changed");
  auto calls = get_json(port, "/api/test/calls")["calls"];
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["hook"], "POST /api/account/signin/poll");
  EXPECT_EQ(calls[0]["args"][0], "{}");
}

}  // namespace glimwade::test
