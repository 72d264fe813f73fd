// Starting the stand-in engine for real: what it is given, its log, the
// start errors, and the reuse/restart decisions of the engine page commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sodium.h>
#include <thread>

#include "engine_fixture.h"
#include "loopback_server.h"
#include "platform/process.h"
#include "platform/app_paths.h"
#include "util/log.h"

namespace glimwade {
namespace {

using test::EngineFixture;
namespace fs = std::filesystem;

std::string sha256_hex(const std::string& text) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : out) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

using EngineStart = EngineFixture;

TEST_F(EngineStart, GivesTheEngineItsArgumentsEnvironmentAndKey) {
  auto address = ensure_engine(host, false);
  ASSERT_TRUE(address.ok()) << address.error();
  const uint16_t port = running_port();
  remember(port);
  EXPECT_EQ(*address, "http://127.0.0.1:" + std::to_string(port) + "/");

  auto s = get_json(port, "/api/state");
  const std::string engine_root = test::source_dir() + "/dev/engine/glimwade-app";
  const std::string project = tmp / "home/GlimWade";
  const std::vector<std::string> argv{test::source_dir() + "/dev/engine/sidecar/launch.mjs", engine_root,
                                      std::to_string(port), project, "--person-key-stdin"};
  EXPECT_EQ(s["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_TRUE(fs::is_directory(project));
  EXPECT_EQ(s["cwd"], engine_root);
  const std::string shim_dir = tmp / "data/bin";
  EXPECT_EQ(s["env"]["NO_COLOR"], "1");
  EXPECT_TRUE(s["env"]["PATH"].get<std::string>().starts_with(shim_dir + ":" + tmp / "home/.local/bin:"))
      << s["env"]["PATH"];
  EXPECT_TRUE(s["env"]["GLIMWADE_KEYCHAIN_SERVICE"].is_null());
  EXPECT_EQ(s["env"]["GLIMWADE_TOKEN_STORE"], *platform::executable_path());
  EXPECT_EQ(s["env"]["GLIMWADE_SHIM_DIR"], shim_dir);
  EXPECT_EQ(s["env"]["GLIMWADE_MCP_COMMAND"], shim_dir + "/glimwade-mcp");
  EXPECT_TRUE(fs::exists(shim_dir + "/node"));

  std::string key;
  {
    auto g = state->engine.lock();
    key = (*g)->person_key;
  }
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(s["personKeyLength"], 64);
  EXPECT_EQ(s["personKeySha256"], sha256_hex(key));

  // The log starts with the start line and holds the engine's output.
  const std::string log = test::read_text(tmp / "logs/engine.log");
  EXPECT_TRUE(log.starts_with("--- starting GlimWade app server on 127.0.0.1:" + std::to_string(port) + "\n")) << log;
  EXPECT_NE(log.find("GLIMWADE_READY " + std::to_string(port) + "\n"), std::string::npos) << log;
  EXPECT_EQ(fs::status(tmp / "logs/engine.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another identifier is handed over as the keychain service.
  host.identifier_ = "org.example.glimwade-dev";
  ASSERT_TRUE(ensure_engine(host, true).ok());
  const uint16_t second = running_port();
  remember(second);
  auto s2 = get_json(second, "/api/state");
  EXPECT_EQ(s2["env"]["GLIMWADE_KEYCHAIN_SERVICE"], "org.example.glimwade-dev");
  EXPECT_NE(s2["personKeySha256"], s["personKeySha256"]);
}

TEST_F(EngineStart, RotatesLogsOncePerRunAndMovesAsideBigLogs) {
  fs::create_directories(tmp / "logs");
  test::write_text(tmp / "logs/engine.log", "previous run\n");
  ASSERT_TRUE(ensure_engine(host, false).ok());
  remember(running_port());
  EXPECT_EQ(test::read_text(tmp / "logs/engine.1.log"), "previous run\n");

  // A restart in the same run appends.
  ASSERT_TRUE(ensure_engine(host, true).ok());
  remember(running_port());
  std::string log = test::read_text(tmp / "logs/engine.log");
  size_t first = log.find("--- starting");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("--- starting", first + 1), std::string::npos);
  EXPECT_EQ(test::read_text(tmp / "logs/engine.1.log"), "previous run\n");

  // Past 5 MiB the log moves to engine.log.1 at the next start.
  {
    std::ofstream f(tmp / "logs/engine.log", std::ios::app | std::ios::binary);
    f << std::string(5 * 1024 * 1024 + 1, 'x');
  }
  ASSERT_TRUE(ensure_engine(host, true).ok());
  remember(running_port());
  EXPECT_GT(fs::file_size(tmp / "logs/engine.log.1"), 5u * 1024 * 1024);
  // The new log begins with the new start (the engine it replaced may have
  // said how it ended there first: it wrote after the log was full).
  log = test::read_text(tmp / "logs/engine.log");
  EXPECT_EQ(log.find(std::string(100, 'x')), std::string::npos);
  const std::string start = "--- starting GlimWade app server on 127.0.0.1:" + std::to_string(running_port()) + "\n";
  EXPECT_TRUE(log.starts_with(start) || (log.starts_with("--- GlimWade app server on ") &&
                                         log.find(start) == log.find('\n') + 1))
      << log;
}

// The engine can write its log folder: a link put in the log's place
// between two starts is not followed (the start fails instead of appending
// to the file the link names).
TEST_F(EngineStart, TheLogIsNeverOpenedThroughALink) {
  ASSERT_TRUE(ensure_engine(host, false).ok());
  remember(running_port());
  test::write_text(tmp / "victim", "keep\n");
  fs::remove(tmp / "logs/engine.log");
  fs::create_symlink(tmp / "victim", tmp / "logs/engine.log");
  auto again = ensure_engine(host, true);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("engine.log"), std::string::npos) << again.error();
  EXPECT_EQ(test::read_text(tmp / "victim"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(tmp / "logs/engine.log"));
}

TEST_F(EngineStart, StartErrorsCarryTheirTextAndLeaveNothingRunning) {
  struct Case {
    const char* mode;
    std::string prefix;
    std::string in_tail;
    Ms ready_timeout;  // an engine that exits must not be outwaited by a busy machine
  };
  const Case cases[] = {
      {"exit-at-once", "GlimWade stopped while starting (exit status: 1).\n", "stand-in engine: asked to exit at once",
       Ms(60'000)},
      // Long enough for Node to start and print on a loaded machine.
      {"never-ready", "GlimWade did not answer within 8 s while starting.\n", "--- starting GlimWade app server",
       Ms(8'000)},
      {"ready-no-200", "GlimWade did not answer within 8 s while starting.\n", "GLIMWADE_READY", Ms(8'000)},
  };
  for (const auto& c : cases) {
    Timings t = timings();
    t.engine_ready_timeout = c.ready_timeout;
    set_timings(t);
    test::ScopedEnv mode("GLIMWADE_FAKE_MODE", c.mode);
    child_groups().reopen();
    auto r = ensure_engine(host, false);
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_NE(r.error().find(c.in_tail), std::string::npos) << r.error();
    // The text ends with exactly the last 20 lines of the log.
    const std::string log = test::read_text(tmp / "logs/engine.log");
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < log.size();) {
      size_t nl = log.find('\n', pos);
      lines.push_back(log.substr(pos, nl - pos));
      pos = nl + 1;
    }
    ASSERT_GT(lines.size(), 20u) << c.mode;
    std::string last20;
    for (size_t i = lines.size() - 20; i < lines.size(); ++i) last20 += (last20.empty() ? "" : "\n") + lines[i];
    EXPECT_EQ(r.error(), c.prefix + last20) << c.mode;
    EXPECT_FALSE(engine_port(host).has_value());
    EXPECT_TRUE(child_groups().closed()) << "a failed start stops the script groups";
    auto g = state->starting_group.lock();
    EXPECT_FALSE(g->has_value());
  }
}

TEST_F(EngineStart, ReadyLineShortensTheWaitOnlyWhenItNamesThePort) {
  // With a long pause between probes, only a recognised ready line ends the
  // pause early; the engine is always up well before the second probe. The
  // pause is long, so a slow Node start on a loaded machine still ends well
  // before it.
  Timings t = timings();
  t.engine_probe_interval = Ms(10'000);
  set_timings(t);
  struct Case {
    const char* line;
    bool early;
  };
  const Case cases[] = {
      {"GLIMWADE_READY {port}", true},
      {"GLIMWADE_READY {port}  \r", true},
      {"GLIMWADE_READY {port}\u00a0", true},  // white space of any kind at the end
      {" GLIMWADE_READY {port}", false},
      {"GLIMWADE_READY 1", false},
      {"GLIMWADE_READY {port}x", false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv line("GLIMWADE_FAKE_READY_LINE", c.line);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ensure_engine(host, true);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
    remember(running_port());
    if (c.early) EXPECT_LT(took, Ms(8'000)) << c.line;
    else EXPECT_GE(took, Ms(9'900)) << c.line;
  }
}

TEST_F(EngineStart, NoFreePortStartsNothing) {
  set_port_source([]() -> Result<uint16_t> { return uint16_t{4985}; });
  auto r = ensure_engine(host, false);
  EXPECT_EQ(r.error(), "no free port outside the reserved ones");
  EXPECT_FALSE(fs::exists(tmp / "logs/engine.log"));
  EXPECT_TRUE(child_groups().closed());
}

TEST_F(EngineStart, AnotherUsersServerOnTheEnginesPortIsNotTakenForTheEngine) {
  // Another account (nobody) listens on the port the shell picks and answers
  // the readiness probe with 200; the engine itself never gets the port.
  const uint16_t port = test::closed_loopback_port();
  platform::Command cmd;
  cmd.program = "setpriv";
  cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", test::node_exe(), "-e",
              "require('http').createServer((q, s) => { s.writeHead(200); s.end('{}'); })"
              ".listen(Number(process.argv[1]), '127.0.0.1')",
              std::to_string(port)};
  cmd.stdin_ = platform::Stdio::null();
  cmd.own_process_group = true;
  auto impostor = platform::spawn(cmd);
  ASSERT_TRUE(impostor.ok()) << impostor.error();
  struct Stop {
    platform::Child& c;
    ~Stop() {
      ::killpg(c.pid(), SIGKILL);
      (void)c.wait();
    }
  } stop{*impostor};
  bool answering = false;
  for (int i = 0; i < 200 && !answering; ++i) {
    auto probe = probe_engine_state(port);
    answering = probe.ok() && *probe == 200;
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answering) << "the impostor did not start (setpriv as nobody)";

  set_port_source([port]() -> Result<uint16_t> { return port; });
  test::ScopedEnv mode("GLIMWADE_FAKE_MODE", "never-ready");
  auto r = ensure_engine(host, true);
  ASSERT_FALSE(r.ok());
  // Every start gets the same port here, so every one finds it taken.
  EXPECT_TRUE(r.error().starts_with("GlimWade could not start: another program took its port before it could "
                                    "listen, at each of 4 starts (ports " +
                                    std::to_string(port) + ", "))
      << r.error();
  EXPECT_FALSE(state->engine.lock()->has_value()) << "the impostor's port went into the engine slot";
  EXPECT_TRUE(host.window("main").navigations.empty()) << "the main window was sent to the impostor";
}

TEST_F(EngineStart, UnwritableDataFolderStartsNothing) {
  test::write_text(tmp / "blocker", "x");
  test::ScopedEnv home("GLIMWADE_HOME", (tmp / "blocker/data").c_str());
  auto r = ensure_engine(host, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("GlimWade cannot write to its folder ")) << r.error();
  EXPECT_FALSE(fs::exists(tmp / "logs/engine.log"));
}

TEST_F(EngineStart, ReusesAHealthyEngineAndReplacesAnEndedOne) {
  ASSERT_TRUE(ensure_engine(host, false).ok());
  const uint16_t port = running_port();
  const pid_t pid = running_pid();
  remember(port);

  auto again = ensure_engine(host, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(running_pid(), pid);
  EXPECT_EQ(*again, engine_address(port));

  // Ended by itself while in the slot: a new engine starts.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::wait_until_ended(pid));
  auto fresh = ensure_engine(host, false);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_NE(running_pid(), pid);
  remember(running_port());

  // A forced restart stops the old one first.
  const pid_t before = running_pid();
  ASSERT_TRUE(ensure_engine(host, true).ok());
  remember(running_port());
  EXPECT_NE(running_pid(), before);
  EXPECT_FALSE(test::process_alive(before));
}

TEST_F(EngineStart, ConcurrentStartsShareOneEngine) {
  Result<nlohmann::json> a = Err(""), b = Err("");
  std::thread t1([&] { a = start_engine(host, std::nullopt); });
  std::thread t2([&] { b = start_engine(host, std::nullopt); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  remember(running_port());
  auto nav = host.window("main").navigations;
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[0], nav[1]);
}

TEST_F(EngineStart, StartCommandNavigatesToTheSection) {
  int waiters = 0;
  std::string waiter_dir;
  set_privacy_waiter([&](platform::WindowHost&, const std::string& dir) {
    ++waiters;
    waiter_dir = dir;
  });
  int prepared = 0;
  set_browser_preparer([&](platform::WindowHost&) { ++prepared; });

  struct Case {
    std::optional<std::string> section;
    std::string suffix;
  };
  const Case cases[] = {
      {"privacy", "?settings&sec=privacy"}, {"Privacy", ""}, {"", ""}, {std::string(25, 'a'), ""}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    auto r = start_engine(host, c.section);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(host.window("main").navigations.back(), engine_address(running_port()) + c.suffix);
  }
  remember(running_port());
  EXPECT_EQ(prepared, 5);
  EXPECT_EQ(waiters, 1);
  EXPECT_EQ(waiter_dir, tmp / "glimwade-home");

  // With a saved choice no waiter starts.
  test::write_text(tmp / "glimwade-home/privacy.json", "{\"v\":1,\"chosen\":true,\"updates\":true,\"usage\":false}\n");
  ASSERT_TRUE(start_engine(host, std::string("privacy")).ok());
  EXPECT_EQ(waiters, 1);

  // Without a main window the engine keeps running.
  host.close("main");
  EXPECT_EQ(start_engine(host, std::nullopt).error(), "the main window is closed");
  EXPECT_TRUE(engine_port(host).has_value());
  set_privacy_waiter(nullptr);
  set_browser_preparer(nullptr);
}

TEST_F(EngineStart, FailedRestartIsPrintedAndSignalled) {
  std::vector<std::string> lines;
  set_stderr_sink([&](const std::string& l) { lines.push_back(l); });
  test::ScopedEnv mode("GLIMWADE_FAKE_MODE", "exit-at-once");
  auto r = restart_engine(host, std::nullopt);
  set_stderr_sink(nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "restart failed: " + r.error());
  EXPECT_EQ(host.window("main").scripts,
            std::vector<std::string>{"window.dispatchEvent(new CustomEvent('shell:engine-error'))"});
  EXPECT_TRUE(host.window("main").navigations.empty());
}

TEST_F(EngineStart, PoisonedStateAnswersStatePoisoned) {
  state->start_lock.poison();
  EXPECT_EQ(ensure_engine(host, false).error(), "state poisoned");
  auto fresh = std::make_shared<AppState>();
  test::FakeHost other(tmp.path());
  other.manage_state(fresh);
  fresh->engine.poison();
  EXPECT_EQ(ensure_engine(other, false).error(), "state poisoned");
  EXPECT_FALSE(engine_port(other).has_value());
}

}  // namespace
}  // namespace glimwade
