// The dispatcher on the fake host: names, argument errors, the status
// record, and the check that guards calls from loopback pages.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <future>
#include "platform/task_runtime.h"

#include "engine/app_state.h"
#include "bridge/dispatcher.h"
#include "fake_host.h"
#include "loopback_server.h"
#include "engine/page_check.h"
#include "shell/quit.h"
#include "test_env.h"
#include "util/files.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::LoopbackServer;
using glimwade::test::ScopedEnv;
using glimwade::test::TempDir;

namespace {

const char* kSetupPage = "glimwade-app://localhost/index.html";

// A project's own server: a socket of this process (so of this user)
// listening on a free port of 127.0.0.1, or only bound until listen().
class ProjectServer {
 public:
  explicit ProjectServer(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) listen();
  }
  ~ProjectServer() { ::close(fd_); }
  void listen() { EXPECT_EQ(::listen(fd_, 4), 0); }
  uint16_t port() const { return port_; }
  std::string page() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The engine's answer that lists this port.
  std::string listed() const {
    const std::string body = "{\"ports\":[" + std::to_string(port_) + "]}";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : host(dir.path()), env_home("HOME", (dir.path() + "/home").c_str()),
        env_gw("GLIMWADE_HOME", (dir.path() + "/gw").c_str()), env_cfg("GLIMWADE_DESKTOP_CONFIG_HOME", nullptr) {
    host.manage_state(std::make_shared<AppState>());
    host.manage_state(std::make_shared<quit::Guard>());
    test::serve_app_commands(host);
    host.register_caller_check([this](const platform::Invocation& call, std::function<void(Status)> done) {
      admit_caller(host, call, std::move(done));
    });
    EXPECT_TRUE(create_dir_all(dir.path() + "/gw").ok());
  }
  ~CommandsTest() override {
    // Records put into the slot by a test hold no real child.
    auto state = host.state<AppState>();
    auto slot = state->engine.lock();
    if (slot->has_value()) (*slot)->disown();
  }

  void put_engine(uint16_t port, const std::string& key = std::string(64, 'a')) {
    auto state = host.state<AppState>();
    auto slot = state->engine.lock();
    EngineProcess e;
    e.port = port;
    e.person_key = key;
    e.log_path = dir.path() + "/engine.log";
    e.disown();
    *slot = std::move(e);
  }

  std::string call_error(const std::string& page, const std::string& cmd, const platform::Json& args = {}) {
    auto r = host.invoke("main", page, cmd, args.is_null() ? platform::Json::object() : args);
    return r.ok() ? "<ok>" : r.error();
  }

  TempDir dir;
  FakeHost host;
  ScopedEnv env_home, env_gw, env_cfg;
};

TEST_F(CommandsTest, NamesMatchExactly) {
  // The permission table knows no such name; the dispatcher neither.
  EXPECT_EQ(call_error(kSetupPage, "Status"), "Command Status not allowed by ACL");
  EXPECT_EQ(call_error(kSetupPage, "status "), "Command status  not allowed by ACL");
  for (const char* name : {"Status", "status "}) {
    platform::Invocation inv;
    inv.command = name;
    std::optional<Result<platform::AnswerJson>> answer;
    inv.respond = [&](Result<platform::AnswerJson> r) { answer = std::move(r); };
    command_handler(host)(std::move(inv));
    ASSERT_TRUE(answer && !answer->ok()) << name;
    EXPECT_EQ(answer->error(), std::string("Command ") + name + " not found");
  }
  EXPECT_TRUE(host.invoke("main", kSetupPage, "status").ok());
}

TEST_F(CommandsTest, ArgumentErrorsUseTheBridgeTexts) {
  struct Case {
    std::string cmd;
    platform::Json args;
    std::string error;
  } cases[] = {
      {"quit_reply", {{"answer", "quit"}}, "command quit_reply missing required key id"},
      {"quit_reply", {{"id", 1}}, "command quit_reply missing required key answer"},
      {"quit_reply", {{"id", -1}, {"answer", "quit"}},
       "invalid args `id` for command `quit_reply`: invalid value: integer `-1`, expected u64"},
      {"quit_reply", {{"id", 1.5}, {"answer", "quit"}},
       "invalid args `id` for command `quit_reply`: invalid type: floating point `1.5`, expected u64"},
      {"quit_reply", {{"id", "1"}, {"answer", "quit"}},
       "invalid args `id` for command `quit_reply`: invalid type: string \"1\", expected u64"},
      {"set_privacy", {{"usage", "yes"}},
       "invalid args `usage` for command `set_privacy`: invalid type: string \"yes\", expected a boolean"},
      {"set_project", platform::Json::object(), "command set_project missing required key path"},
      {"start_engine", {{"section", 5}},
       "invalid args `section` for command `start_engine`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_error(kSetupPage, c.cmd, c.args), c.error) << c.cmd << " " << c.args;
}

TEST_F(CommandsTest, QuitReplyWithUnknownAnswerOrStaleIdAnswersNull) {
  for (const char* answer : {"QUIT", "stay", "later"}) {
    auto r = host.invoke("main", kSetupPage, "quit_reply", {{"id", 99}, {"answer", answer}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_FALSE(host.exit_code().has_value());
}

TEST_F(CommandsTest, StatusKeepsItsFieldOrder) {
  auto r = host.invoke("main", kSetupPage, "status");
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "runtimeError", "node", "appRoot", "engine", "updateFeed",
                                            "updateAvailable", "mcp", "configHome", "sandboxedConfig", "runsFrom",
                                            "canMove"}));
  EXPECT_EQ((*r)["version"], "0.6.3");
  EXPECT_EQ((*r)["engine"].dump(), R"({"running":false,"url":null,"log":null})");
  EXPECT_EQ((*r)["sandboxedConfig"], false);
}

TEST_F(CommandsTest, StatusAnswersStatePoisoned) {
  host.state<AppState>()->engine.poison();
  EXPECT_EQ(call_error(kSetupPage, "status"), "state poisoned");
}

TEST_F(CommandsTest, LoopbackPagesReachCommandsOnlyFromTheEnginePort) {
  put_engine(4310);
  host.with_window("main", [](auto& w) { w.url = "http://127.0.0.1:4310/"; });
  EXPECT_TRUE(host.invoke("main", "http://127.0.0.1:4310/", "status").ok());
  EXPECT_EQ(call_error("http://127.0.0.1:5999/", "status"), "this page may not call status");
  EXPECT_EQ(call_error("http://localhost:4310/", "status"), "Command status not allowed by ACL");
  EXPECT_EQ(call_error("http://user:pw@127.0.0.1:4310/", "status"), "this page may not call status");
  auto settings = host.invoke("settings", "http://127.0.0.1:4310/", "status");
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error(), "Command status not allowed by ACL");
}

TEST_F(CommandsTest, ProjectPortsComeFromTheEngineAlone) {
  // projects.json names 6000, the engine names the project's port: only the
  // engine counts.
  ProjectServer project;
  LoopbackServer engine(LoopbackServer::reply(project.listed()), 2);
  put_engine(engine.port());
  test::write_text(dir.path() + "/gw/projects.json",
                   R"([{"port":)" + std::to_string(project.port()) + R"(},{"port":6000}])");
  EXPECT_TRUE(host.invoke("main", project.page(), "status").ok());
  EXPECT_EQ(call_error("http://127.0.0.1:6000/", "status"), "this page may not call status");
}

TEST_F(CommandsTest, AProjectPageHasRightsOnlyWhileItsPortIsThisUsersAlone) {
  // The engine lists the port, but nobody listens there (the project's
  // server stopped): the page that is shown came from someone else.
  ProjectServer project(/*listening=*/false);
  LoopbackServer engine(LoopbackServer::reply(project.listed()), 4);
  put_engine(engine.port());
  host.with_window("main", [&](auto& w) {
    w.url = project.page();
    w.generation = 3;
  });
  EXPECT_EQ(call_error(project.page(), "status"), "this page may not call status");
  // The user's server is back on the port: that load still has no rights,
  // a new load of the page has.
  project.listen();
  EXPECT_EQ(call_error(project.page(), "status"), "this page may not call status");
  host.with_window("main", [&](auto& w) { w.generation = 4; });
  EXPECT_TRUE(host.invoke("main", project.page(), "status").ok());
  // A load found served by someone else when it finished keeps no rights.
  EXPECT_TRUE(project_page_held(host, "main", 4, project.page(), engine.port()));
  ProjectServer gone(/*listening=*/false);
  host.with_window("main", [&](auto& w) {
    w.url = gone.page();
    w.generation = 5;
  });
  check_loaded_page(host);
  gone.listen();
  EXPECT_FALSE(project_page_held(host, "main", 5, gone.page(), engine.port()));
  EXPECT_TRUE(project_page_held(host, "main", 6, gone.page(), engine.port()));
  // Pages that are no project pages are judged by the other rules alone.
  EXPECT_TRUE(project_page_held(host, "main", 5, "http://127.0.0.1:" + std::to_string(engine.port()) + "/", engine.port()));
  EXPECT_TRUE(project_page_held(host, "settings", 5, gone.page(), engine.port()));
}

TEST_F(CommandsTest, OnlyTheAppOriginSkipsTheLoopbackPageCheck) {
  put_engine(4310);
  // Pages that look like app pages in other places have no grant.
  for (const char* page : {"http://glimwade.localhost/index.html", "glimwade-app://elsewhere/index.html",
                           "glimwade-app://localhost:8080/index.html", "file:///tmp/index.html", ""})
    EXPECT_EQ(call_error(page, "status"), "Command status not allowed by ACL") << page;
  EXPECT_TRUE(host.invoke("main", "glimwade-app://localhost/index.html?stopped=again", "status").ok());
}

TEST_F(CommandsTest, PersonKeyKeepsItsOwnTextsOnLoopbackPages) {
  // No engine: the person key's own answer, not the general refusal.
  host.with_window("main", [](auto& w) { w.url = "http://127.0.0.1:5999/"; });
  EXPECT_EQ(call_error("http://127.0.0.1:5999/", "person_key"), "GlimWade is not running");
  put_engine(test::closed_loopback_port());
  EXPECT_EQ(call_error("http://127.0.0.1:5999/", "person_key"), "this page may not have the person key");
  host.state<AppState>()->engine.poison();
  EXPECT_EQ(call_error("http://127.0.0.1:5999/", "person_key"), "state poisoned");
}

TEST_F(CommandsTest, PersonKeyRefusedWhenThePageNavigatesDuringTheCheck) {
  // The engine lists both project ports, but the page moves from one to the
  // other while the shell waits for the list.
  FakeHost* fake = &host;
  LoopbackServer engine(
      [fake](int fd, const std::string&) {
        fake->with_window("main", [](auto& w) { w.url = "http://127.0.0.1:5174/"; });
        test::send_all_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"ports\":[5173,5174]}\n");
      },
      1);
  put_engine(engine.port());
  test::write_text(dir.path() + "/gw/projects.json", R"([{"port":5173},{"port":5174}])");
  host.with_window("main", [](auto& w) { w.url = "http://127.0.0.1:5173/"; });
  EXPECT_EQ(call_error("http://127.0.0.1:5173/", "person_key"), "this page may not have the person key");
}

TEST_F(CommandsTest, TaskCommandsAnswerFromTheTask) {
  // person_key runs as a task: without an engine it still answers.
  EXPECT_EQ(call_error(kSetupPage, "person_key"), "GlimWade is not running");
}

// ---- page check -------------------------------------------------------------

TEST(PageCheck, DecisionRule) {
  struct Case {
    std::string label, url;
    std::vector<uint16_t> projects;
    bool allowed;
  } cases[] = {
      {"main", "http://127.0.0.1:4310/anything?x#y", {}, true},
      {"main", "http://localhost:4310/", {}, false},
      {"main", "https://127.0.0.1:4310/", {}, false},
      {"main", "http://127.0.0.1/", {}, false},
      {"main", "http://127.0.0.1:0/", {}, false},
      {"main", "http://u:p@127.0.0.1:4310/", {}, false},
      {"settings", "http://127.0.0.1:4310/", {}, false},
      {"main", "http://127.0.0.1:5173/", {5173}, true},
      {"main", "http://127.0.0.1:5174/", {5173}, false},
      {"main", "glimwade-app://localhost/index.html", {}, false},
      {"main", "not a url", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_page_allowed(c.label, c.url, 4310, c.projects), c.allowed) << c.label << " " << c.url;
}

TEST(PageCheck, ProjectPortsParsing) {
  struct Case {
    std::string body;
    std::vector<uint16_t> ports;
  } cases[] = {
      {R"({"ports":[5173]})", {5173}},
      {R"({"ports":["5173"]})", {}},
      {R"({"ports":[5173.0]})", {}},
      {R"({"ports":[0, 70000, -1, null, 5173, 65535]})", {5173, 65535}},
      {R"({"ports":{"a":1}})", {}},
      {R"([5173])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_project_ports(c.body), c.ports) << c.body;
}

TEST_F(CommandsTest, PersonKeyGoesOnlyToTheEnginePageOrAListedProject) {
  // The "engine" is a loopback server answering the project list once.
  // Asked twice for the project: once before the call runs, once by the key's own check.
  ProjectServer project;
  LoopbackServer engine(LoopbackServer::reply(project.listed()), 2);
  const std::string key(64, 'b');
  put_engine(engine.port(), key);

  const std::string engine_page = "http://127.0.0.1:" + std::to_string(engine.port()) + "/";
  host.with_window("main", [&](auto& w) { w.url = engine_page; });
  auto own = host.invoke("main", engine_page, "person_key");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, key);

  host.with_window("main", [&](auto& w) { w.url = project.page(); });
  auto answer = host.invoke("main", project.page(), "person_key");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, key);
}

TEST_F(CommandsTest, PersonKeyRefusedWhenTheEngineDoesNotListThePort) {
  LoopbackServer engine(LoopbackServer::reply("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"), 1);
  put_engine(engine.port());
  test::write_text(dir.path() + "/gw/projects.json", R"([{"port":5173}])");
  host.with_window("main", [&](auto& w) { w.url = "http://127.0.0.1:5173/"; });
  EXPECT_EQ(call_error("http://127.0.0.1:5173/", "person_key"), "this page may not have the person key");
}

TEST_F(CommandsTest, CallsAreJudgedByTheLoadThatSentThem) {
  // No project list can be had: the engine's port is closed.
  const uint16_t port = test::closed_loopback_port();
  put_engine(port);
  const std::string engine_page = "http://127.0.0.1:" + std::to_string(port) + "/";
  host.with_window("main", [&](auto& w) {
    w.url = engine_page;
    w.generation = 7;
  });
  // A page on another port that had the window move to the engine's address
  // sends its calls as itself: every one is refused.
  for (const char* cmd : {"person_key", "status", "restart_engine"})
    EXPECT_NE(call_error("http://127.0.0.1:5999/", cmd), "<ok>") << cmd;
  // The engine's address, but an earlier load of the window: that page has
  // gone, and the call neither runs nor is answered.
  auto stale = host.invoke("main", engine_page, "person_key", platform::Json::object(), 10000, 6);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "test: no answer, the calling page has gone");
  auto current = host.invoke("main", engine_page, "person_key", platform::Json::object(), 10000, 7);
  ASSERT_TRUE(current.ok()) << current.error();
}

TEST_F(CommandsTest, ARefusedThreadIsAnErrorAnswerNotAnAbort) {
  auto& pool = platform::TaskRuntime::instance();
  // Every idle pool thread is kept busy, so the next task needs a new thread.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (size_t i = pool.idle_count(); i > 0; --i) pool.execute([released] { released.wait(); });
  for (int i = 0; i < 200 && pool.idle_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  platform::TaskRuntime::set_thread_starter(
      [](std::function<void()>) -> Status { return Err("Resource temporarily unavailable (os error 11)"); });
  auto answer = call_error(kSetupPage, "person_key");
  platform::TaskRuntime::set_thread_starter(nullptr);
  release.set_value();
  EXPECT_EQ(answer, "GlimWade is busy: could not start a thread: Resource temporarily unavailable (os error 11)");
  // Afterwards tasks run again.
  EXPECT_EQ(call_error(kSetupPage, "person_key"), "GlimWade is not running");
}

}  // namespace
