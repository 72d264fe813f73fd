// The real application started with odd home and XDG folders: where the web
// engine could not use its folders the start ends with exit code 101 and one
// line naming the folder and why (the engine's sandbox would abort the whole
// process instead); otherwise the setup page shows. Either way nothing is
// written to the working folder, relative XDG values included.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

struct Layout {
  const char* name;
  // Sets the run's home and XDG folders (an empty value leaves one unset).
  std::function<void(AppRun&)> arrange;
  // The line the start ends with (exit 101), or empty for a normal start.
  std::function<std::string(AppRun&)> line;
};

const std::string kLine = "error while building the GlimWade desktop app: ";

void set_xdg(AppRun& run, const std::string& config, const std::string& data, const std::string& cache,
             const std::string& state) {
  run.set_env("XDG_CONFIG_HOME", config);
  run.set_env("XDG_DATA_HOME", data);
  run.set_env("XDG_CACHE_HOME", cache);
  run.set_env("XDG_STATE_HOME", state);
}

std::string odd_home(AppRun& run) { return run.root() + "/home-\xff\xfe"; }

std::string long_home(AppRun& run) {
  std::string home = run.root();
  while (home.size() < 1500) home += "/" + std::string(200, 'h');
  return home;
}

TEST(AppStartFolders, OddHomeAndXdgFoldersEndWith101OrStartNormally) {
  const Layout layouts[] = {
      {"a home whose path is not UTF-8",
       [](AppRun& run) {
         run.set_env("HOME", odd_home(run));
         set_xdg(run, "", "", "", "");
       },
       [](AppRun& run) {
         return kLine + "the web data folder " + run.root() +
                "/home-\xEF\xBF\xBD\xEF\xBF\xBD/.local/share/glimwade cannot be used: its path is not UTF-8 text\n";
       }},
      {"a home of 1,500 bytes",
       [](AppRun& run) {
         run.set_env("HOME", long_home(run));
         set_xdg(run, "", "", "", "");
       },
       [](AppRun& run) {
         return kLine + "the web data folder " + long_home(run) +
                "/.local/share/glimwade cannot be used: its path is longer than 256 bytes\n";
       }},
      {"XDG_CONFIG_HOME names a file",
       [](AppRun& run) { run.set_env("XDG_CONFIG_HOME", run.root() + "/a-file"); },
       [](AppRun& run) {
         return kLine + "the configuration folder " + run.root() + "/a-file cannot be used: it is not a folder\n";
       }},
      {"XDG_DATA_HOME names a file",
       [](AppRun& run) { run.set_env("XDG_DATA_HOME", run.root() + "/a-file"); },
       [](AppRun& run) {
         return kLine + "the web data folder " + run.root() + "/a-file/glimwade cannot be used: " + run.root() +
                "/a-file is not a folder\n";
       }},
      {"XDG_CACHE_HOME names a file",
       [](AppRun& run) { run.set_env("XDG_CACHE_HOME", run.root() + "/a-file"); },
       [](AppRun& run) {
         return kLine + "the web cache folder " + run.root() + "/a-file/glimwade cannot be used: " + run.root() +
                "/a-file is not a folder\n";
       }},
      {"relative XDG folders", [](AppRun& run) { set_xdg(run, "config", "data", "cache", "state"); }, nullptr},
      {"a home whose path is not UTF-8, with the XDG folders set",
       [](AppRun& run) { run.set_env("HOME", odd_home(run)); }, nullptr},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    AppRun run;
    const std::string work = run.root() + "/work";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(odd_home(run));
    std::filesystem::create_directories(long_home(run));
    std::ofstream(run.root() + "/a-file") << "not a folder";
    run.set_cwd(work);
    layout.arrange(run);
    AppProcess app = run.launch();
    if (layout.line) {
      EXPECT_EQ(app.wait_exit(20s), std::optional<int>(101)) << run.app_stderr();
      const std::string out = read_or_empty(run.stderr_path());
      EXPECT_NE(out.find(layout.line(run)), std::string::npos) << out;
    } else {
      XDisplay x;
      auto win = x.wait_app_window(app.pid());
      ASSERT_TRUE(win) << run.app_stderr();
      // The setup page has loaded: the web engine's processes run.
      EXPECT_TRUE(wait_primary_button(x, *win, 60s)) << run.app_stderr();
      run.end_with_sigterm(app);
    }
    EXPECT_EQ(entries_of(work), std::vector<std::string>()) << "written to the working folder";
  }
  // With no XDG folders set, the web engine's folders are the defaults, private.
  AppRun run;
  set_xdg(run, "", "", "", "");
  AppProcess app = run.launch();
  XDisplay x;
  auto win = x.wait_app_window(app.pid());
  ASSERT_TRUE(win) << run.app_stderr();
  EXPECT_TRUE(wait_primary_button(x, *win, 60s)) << run.app_stderr();
  run.end_with_sigterm(app);
  EXPECT_EQ(perms(run.home() + "/.local/share/glimwade"), 0700u);
  EXPECT_EQ(perms(run.home() + "/.cache/glimwade"), 0700u);
}

}  // namespace
}  // namespace glimwade::test::app
