// show_export_folder on the fake host against a real desktop: a private
// session bus (where the test owns the file manager's name and records the
// calls it receives) and GIO's default handlers (a recording program is the
// default for folders; another records any file that would be opened).
#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/dispatcher.h"
#include "engine/app_state.h"
#include "fake_host.h"
#include "loopback_server.h"
#include "shell/export_folder.h"
#include "shell/quit.h"
#include "test_env.h"
#include "util/files.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::LoopbackServer;
using glimwade::test::TempDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20ms until the deadline and then checks one last time, so a predicate that turns
// true right at the deadline still passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds t = 10s) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A missing or unreadable file gives no lines, which the tests read as "nothing was recorded".
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// Gives GLib's escaped file URI, or "" if the path can't be converted; the expected ShowItems
// lines are built from it.
std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The recording file manager: owns org.freedesktop.FileManager1 on the
// session bus while `present` and records every ShowItems call.
class FileManagerRecorder {
 public:
  // Blocks until the recorder thread has registered its object and created its loop, so method
  // calls can be answered as soon as the name is owned.
  FileManagerRecorder() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return ready_; });
  }

  void set_present(bool present) {
    const char* method = present ? "RequestName" : "ReleaseName";
    // 4u is the flag the comment names. Releasing asks for no flag.
    GVariant* args = present ? g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */) : g_variant_new("(s)", kName);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
    // Called on the test thread over the same shared connection the recorder thread uses; a
    // missing reply ends the calling test.
    ASSERT_NE(r, nullptr) << method;
    g_variant_unref(r);
  }

  // Hands out a copy, since the recorder thread keeps appending under `m_`.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    calls_.clear();
  }

 private:
  static constexpr const char* kName = "org.freedesktop.FileManager1";

  void run() {
    GMainContext* ctx = g_main_context_new();
    // register_object below attaches its dispatch to the thread-default context at that moment, so
    // the method calls are handled on this thread, in loop_.
    g_main_context_push_thread_default(ctx);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The unary plus turns the lambda into the plain function pointer the vtable needs. Each call
    // is recorded as the method name followed by its URIs, separated by spaces; the startup id is
    // read but not kept.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer self) {
          auto* r = static_cast<FileManagerRecorder*>(self);
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          // "&s" borrows the strings from `params` instead of copying them, so they are used only
          // before the invocation is answered.
          g_variant_get(params, "(as&s)", &iter, &startup);
          const gchar* uri = nullptr;
          std::string line = method;
          while (g_variant_iter_next(iter, "&s", &uri)) line += std::string(" ") + uri;
          g_variant_iter_free(iter);
          {
            std::lock_guard<std::mutex> l(r->m_);
            r->calls_.push_back(line);
          }
          // An empty reply, which matches the methods' lack of out-arguments.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    // Served at the path callers use for the file manager interface.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard<std::mutex> l(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
  }

  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> calls_;
};

// Desktop handlers in a folder of their own: folders go to a recorder;
// launchers, scripts and documents go to another recorder that must never
// be called.
struct Desktop {
  TempDir dir;
  // One line per handler argument. Given the "%f" in Exec, that is the opened path.
  std::string folder_log = dir / "folders.log";
  std::string wrong_log = dir / "opened-files.log";

  Desktop() {
    fs::create_directories(dir / "data/applications");
    fs::create_directories(dir / "config");
    write_recorder("record-folder", folder_log);
    write_recorder("record-file", wrong_log);
    // Folders go to the folder recorder. Launchers, scripts, text, PDFs and unknown data go to the
    // file recorder, which must stay silent in every test.
    test::write_text(dir / "data/applications/test-folders.desktop",
                     "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + (dir / "record-folder") +
                         " %f\nMimeType=inode/directory;\n");
    test::write_text(dir / "data/applications/test-files.desktop",
                     "[Desktop Entry]\nType=Application\nName=Files\nExec=" + (dir / "record-file") +
                         " %f\nMimeType=application/x-desktop;application/x-shellscript;text/plain;application/pdf;"
                         "application/octet-stream;\n");
    test::write_text(dir / "config/mimeapps.list",
                     "[Default Applications]\ninode/directory=test-folders.desktop\n"
                     "application/x-desktop=test-files.desktop\napplication/x-shellscript=test-files.desktop\n"
                     "text/plain=test-files.desktop\napplication/pdf=test-files.desktop\n"
                     "application/octet-stream=test-files.desktop\n");
    // GIO is pointed only at this folder for applications and default handlers, so the real
    // desktop's handlers play no part.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir / "config").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "", 1);
  }

  void write_recorder(const std::string& name, const std::string& log) {
    // printf repeats its format for every argument, so each argument becomes a line of its own,
    // appended to the log.
    test::write_text(dir / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\n");
    ::chmod((dir / name).c_str(), 0755);
  }
};

// Created once per process and kept for its whole run, because GIO reads handler settings once and
// the bus name recorder must outlive every test.
Desktop* g_desktop = nullptr;
FileManagerRecorder* g_files = nullptr;

class ExportFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before anything in this process asks GIO about handlers.
    if (!g_desktop) g_desktop = new Desktop;
    if (!g_files) g_files = new FileManagerRecorder;
  }

  // Each test gets a fresh project with exports holding a "nested" folder and report.pdf, plus a
  // file outside the project. The shared recorder and logs are reset to a present file manager and
  // empty logs.
  ExportFolder() : host(dir.path()) {
    host.manage_state(std::make_shared<AppState>());
    host.manage_state(std::make_shared<quit::Guard>());
    test::serve_app_commands(host);
    // Canonical, so expected paths are the resolved ones and hold no links or dots.
    project = fs::weakly_canonical(dir / "project").string();
    exports = project + "/.glimwade/export";
    fs::create_directories(exports + "/nested");
    test::write_text(exports + "/report.pdf", "%PDF-1.4\n");
    fs::create_directories(dir / "elsewhere");
    test::write_text(dir / "elsewhere/secret.txt", "not an export\n");
    g_files->set_present(true);
    g_files->clear();
    ::truncate(g_desktop->folder_log.c_str(), 0);
    ::truncate(g_desktop->wrong_log.c_str(), 0);
  }
  ~ExportFolder() override {
    // Only acts when a test put an engine record into the slot.
    auto slot = host.state<AppState>()->engine.lock();
    if (slot->has_value()) (*slot)->disown();
  }

  // The engine (or a project's server) on a loopback port answers
  // /api/state with `reply`; the main window shows its page.
  Result<platform::AnswerJson> show(const std::string& reply, const platform::Json& args,
                                    const std::string& label = "main", bool port_in_url = true) {
    // The server sends `reply` as the whole raw response, status line included, so a test can also
    // send broken HTTP.
    LoopbackServer server(LoopbackServer::reply(reply), 1);
    {
      auto slot = host.state<AppState>()->engine.lock();
      EngineProcess e;
      // The engine's port is the server's port, so a page at this port counts as the engine's
      // page.
      e.port = server.port();
      e.person_key = std::string(64, 'a');
      e.log_path = dir / "engine.log";
      e.disown();
      *slot = std::move(e);
    }
    // Without the port the page address is still loopback but names neither the engine nor a
    // project.
    const std::string page = port_in_url ? "http://127.0.0.1:" + std::to_string(server.port()) + "/" : "http://127.0.0.1/";
    // Any other label first needs a window of its own; load_page then replaces its page with the
    // loopback address.
    if (label != "main") {
      platform::WindowSpec spec;
      spec.label = label;
      spec.url = platform::WindowUrl::App("settings.html");
      EXPECT_TRUE(host.create_window(spec).ok());
    }
    host.load_page(label, page);
    return host.invoke(label, page, "show_export_folder", args);
  }

  static std::string ok_state(const std::string& root) {
    // Content-Length is the body's byte count, e.g. {"root":"/x","name":"Site"} gives 27.
    std::string body = platform::Json{{"root", root}, {"name", "Site"}}.dump();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  std::string state() const { return ok_state(project); }

  TempDir dir;
  FakeHost host;
  std::string project, exports;
};

TEST_F(ExportFolder, FoldersOpenAndFilesAreOnlyRevealed) {
  struct Case {
    const char* name;
    platform::Json args;
    // Whether the recorder owns the file manager name during this case.
    bool file_manager;
    std::string folder_opened;  // "" : none
    std::string shown;          // ShowItems call, "" : none
  } cases[] = {
      {"no path", platform::Json::object(), true, exports, ""},
      {"blank path", {{"path", " \t"}}, true, exports, ""},
      {"null path", {{"path", nullptr}}, true, exports, ""},
      {"nested folder", {{"path", "nested/"}}, true, exports + "/nested", ""},
      {"absolute path inside", {{"path", exports + "/nested"}}, true, exports + "/nested", ""},
      {"a file", {{"path", "report.pdf"}}, true, "", "ShowItems " + file_uri(exports + "/report.pdf")},
      {"a file, padded", {{"path", "  report.pdf\n"}}, true, "", "ShowItems " + file_uri(exports + "/report.pdf")},
      {"a file without a file manager", {{"path", "report.pdf"}}, false, exports, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_files->set_present(c.file_manager);
    g_files->clear();
    ::truncate(g_desktop->folder_log.c_str(), 0);
    // Each case sends its own request: show() installs a fresh server and engine record every
    // time.
    auto r = show(state(), c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    // Success is answered with null; what happened shows only in the logs.
    EXPECT_TRUE(r->is_null());
    if (!c.folder_opened.empty()) {
      EXPECT_TRUE(eventually([&] { return !lines_of(g_desktop->folder_log).empty(); }));
      EXPECT_EQ(lines_of(g_desktop->folder_log), std::vector<std::string>{c.folder_opened});
    }
    if (!c.shown.empty()) {
      EXPECT_TRUE(eventually([&] { return !g_files->calls().empty(); }));
      EXPECT_EQ(g_files->calls(), std::vector<std::string>{c.shown});
    }
    // Gives a late second open or ShowItems time to arrive before the negative checks.
    std::this_thread::sleep_for(100ms);  // nothing else arrives late
    if (c.folder_opened.empty()) {
      EXPECT_TRUE(lines_of(g_desktop->folder_log).empty());
    }
    if (c.shown.empty()) {
      EXPECT_TRUE(g_files->calls().empty());
    }
  }
  // Across every case, no file was ever opened by its own handler.
  EXPECT_TRUE(lines_of(g_desktop->wrong_log).empty());
}

TEST_F(ExportFolder, LaunchersAndScriptsInTheExportsStayFiles) {
  const std::string marker = dir / "ran";
  // Executable launchers and scripts would create `marker` if anything ran them.
  test::write_text(exports + "/run.desktop",
                   "[Desktop Entry]\nType=Application\nName=Run\nExec=/bin/touch " + marker + "\n");
  test::write_text(exports + "/run.sh", "#!/bin/sh\ntouch " + marker + "\n");
  ::chmod((exports + "/run.desktop").c_str(), 0755);
  ::chmod((exports + "/run.sh").c_str(), 0755);
  // With a file manager both files are revealed; without one, their folder is opened once for each
  // file.
  for (bool manager : {true, false}) {
    g_files->set_present(manager);
    for (const char* name : {"run.desktop", "run.sh"}) {
      SCOPED_TRACE(std::string(name) + (manager ? " with" : " without") + " a file manager");
      auto r = show(state(), {{"path", name}});
      ASSERT_TRUE(r.ok()) << r.error();
    }
  }
  EXPECT_TRUE(eventually([&] { return g_files->calls().size() == 2 && lines_of(g_desktop->folder_log).size() == 2; }));
  EXPECT_EQ(g_files->calls(), (std::vector<std::string>{"ShowItems " + file_uri(exports + "/run.desktop"),
                                                        "ShowItems " + file_uri(exports + "/run.sh")}));
  // Two folder opens, one per file from the run without a file manager, both of the export folder.
  EXPECT_EQ(lines_of(g_desktop->folder_log), (std::vector<std::string>{exports, exports}));
  std::this_thread::sleep_for(300ms);
  // The wait lets a launched program finish before checking that none ran.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(lines_of(g_desktop->wrong_log).empty());
}

TEST_F(ExportFolder, RefusalsAndFailuresAnswerTheirTexts) {
  // Links inside exports that lead outside, one to a folder and one to a file.
  fs::create_symlink(dir / "elsewhere", exports + "/escape");
  fs::create_symlink(dir / "elsewhere/secret.txt", exports + "/escape.txt");
  test::write_text(exports + "/gone.pdf", "x");
  // Created and removed again, so the name points at nothing.
  fs::remove(exports + "/gone.pdf");
  const std::string long_path(4097, 'a');
  // Exactly 4096 bytes is not too long; it names nothing.
  const std::string just_fits = std::string(4096 - 9, '/') + "no-such-x";
  struct Case {
    const char* name;
    std::string reply;
    platform::Json args;
    std::string error;
  } cases[] = {
      {"climbing out", state(), {{"path", "../../../elsewhere"}}, kExportOutside},
      {"climbing to the project", state(), {{"path", ".."}}, kExportOutside},
      {"absolute path outside", state(), {{"path", dir / "elsewhere/secret.txt"}}, kExportOutside},
      {"link inside pointing out", state(), {{"path", "escape"}}, kExportOutside},
      {"file link pointing out", state(), {{"path", "escape.txt"}}, kExportOutside},
      {"deleted file", state(), {{"path", "gone.pdf"}}, kExportGone},
      {"4097 bytes", state(), {{"path", long_path}}, kExportOutside},
      {"4096 bytes of slashes are a path", state(), {{"path", just_fits}}, kExportGone},
      {"embedded NUL", state(), {{"path", std::string("report.pdf\0/../../x", 19)}}, kExportOutside},
      {"relative root", ok_state("relative/path"), platform::Json::object(), kExportNoProject},
      {"empty root", ok_state(""), platform::Json::object(), kExportNoProject},
      {"root not a text", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"root\":1}", platform::Json::object(),
       kExportNoProject},
      {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", platform::Json::object(), kExportNoProject},
      {"missing root", ok_state(dir / "no-such-project"), platform::Json::object(), kExportProjectMissing},
      {"no exports yet", ok_state(dir / "elsewhere"), platform::Json::object(), kExportNothingYet},
      {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", platform::Json::object(),
       kExportNotAnswering},
      {"not HTTP", "nonsense", platform::Json::object(), kExportNotAnswering},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = show(c.reply, c.args);
    // Every case must fail with the right text, and the checks below show nothing was opened along
    // the way.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(g_files->calls().empty());
  EXPECT_TRUE(lines_of(g_desktop->folder_log).empty());
  EXPECT_TRUE(lines_of(g_desktop->wrong_log).empty());
}

TEST_F(ExportFolder, LinkedProjectFoldersAreRefused) {
  struct Case {
    const char* name;
    const char* linked;  // which part of ".glimwade/export" is a link to elsewhere
  } cases[] = {{"export is a link", ".glimwade/export"}, {"the .glimwade folder is a link", ".glimwade"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target outside the project, made fresh for each case.
    TempDir other;
    fs::create_directories(other / "real/export");
    const std::string part = project + "/" + c.linked;
    // Clears what the previous case left before linking the next part.
    fs::remove_all(project + "/.glimwade");
    if (std::string(c.linked) == ".glimwade") {
      fs::create_symlink(other / "real", part);
    } else {
      fs::create_directories(project + "/.glimwade");
      fs::create_symlink(other / "real/export", part);
    }
    auto r = show(state(), platform::Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kExportOutside);
  }
  // A project named through a link is fine: only its own parts must be real.
  fs::remove_all(project + "/.glimwade");
  fs::create_directories(exports);
  fs::create_symlink(project, dir / "project-link");
  // The root named through the link resolves to the real project, so the folder opened is the real
  // export path.
  auto r = show(ok_state(dir / "project-link"), platform::Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(eventually([&] { return lines_of(g_desktop->folder_log) == std::vector<std::string>{exports}; }));
  // The export folder must be a folder.
  fs::remove_all(exports);
  // A plain file where the export folder should be.
  test::write_text(exports, "a file named export");
  r = show(state(), platform::Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kExportOutside);
}

TEST_F(ExportFolder, OnlyTheEnginesPagesMayAsk) {
  // The Settings window (the permission table grants it nothing of the
  // kind), and a page address without a port.
  auto settings = show(state(), platform::Json::object(), "settings");
  // Refused by the ACL before the command's own checks run, hence the dispatcher's text rather
  // than an export text.
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error(), "Command show_export_folder not allowed by ACL");
  auto no_port = show(state(), platform::Json::object(), "main", false);
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.error(), kExportRefusal);
  // A loopback page whose port is neither the engine's nor a project's.
  LoopbackServer other(LoopbackServer::reply(state()), 1);
  // The page is loaded at the stranger's port, so the invoke's page address matches the loaded
  // page and only the port decides.
  host.load_page("main", "http://127.0.0.1:" + std::to_string(other.port()) + "/");
  auto stranger = host.invoke("main", "http://127.0.0.1:" + std::to_string(other.port()) + "/", "show_export_folder");
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(), kExportRefusal);
  EXPECT_TRUE(lines_of(g_desktop->folder_log).empty());
}

TEST_F(ExportFolder, NoChildIsLeftUnreaped) {
  // With no file manager, each file reveal opens the folder by starting a handler process.
  g_files->set_present(false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(show(state(), {{"path", "report.pdf"}}).ok());
  // All three handlers have run, so the children that ran them have exited.
  EXPECT_TRUE(eventually([&] { return lines_of(g_desktop->folder_log).size() == 3; }));
  auto zombies = [] {
    int count = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      if (!std::getline(f, stat)) continue;
      // The process name sits in parentheses and may itself contain spaces or parentheses, so the
      // last ')' is the end of it; state and parent pid follow after ") ".
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      std::istringstream(stat.substr(close + 2)) >> state >> ppid;
      // Counts only zombies whose parent is this test process.
      if (ppid == getpid() && state == 'Z') ++count;
    }
    closedir(d);
    return count;
  };
  EXPECT_TRUE(eventually([&] { return zombies() == 0; }, 5s)) << zombies() << " zombie children";
}

TEST(ExportPaths, InsideIsComparedByComponents) {
  struct Case {
    const char* outer;
    const char* inner;
    bool inside;
  } cases[] = {
      {"/p/.glimwade/export", "/p/.glimwade/export", true},
      {"/p/.glimwade/export", "/p/.glimwade/export/a/b", true},
      {"/p/.glimwade/export", "/p/.glimwade/exported", false},
      {"/p/.glimwade/export", "/p/.glimwade", false},
      {"/p/.glimwade/export", "/q/.glimwade/export", false},
      {"/", "/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.outer, c.inner), c.inside) << c.outer << " " << c.inner;
}

}  // namespace
