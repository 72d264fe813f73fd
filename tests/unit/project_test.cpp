/*
 * Tests how the project folder is resolved, read back and saved. The fixture points the fake
 * host's home and config folders into a fresh temporary folder and unsets both environment
 * variables, so each test starts with no stored choice. resolve_project_folder checks project.json
 * first, then GLIMWADE_PROJECT, then falls back to home + "/GlimWade". get_project and set_project
 * wrap that into a JSON reply whose fields are path, chosen and default, in that order.
 * set_project trims and creates the folder, then writes compact JSON through a ".tmp" file that is
 * renamed over project.json.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "fake_host.h"
#include "store/project.h"
#include "test_env.h"

using namespace glimwade;
using test::ScopedEnv;
using test::TempDir;

namespace {

using test::exists;

// Each test gets its own TempDir, and the host reads home and config from it, so no test sees
// another's project.json.
class Project : public ::testing::Test {
 protected:
  // get_project and set_project take both folders from the host, so they are copied there before
  // any test body runs.
  void SetUp() override {
    host.home_dir_ = home;
    host.config_dir_ = config;
  }
  // This is the settings path that project_settings_path is expected to return for the host's
  // config folder.
  std::string settings() const { return config + "/project.json"; }
  // The fixture never creates the config folder, so tests that never save leave it absent.
  void save(const std::string& text) {
    std::filesystem::create_directories(config);
    test::write_text(settings(), text);
  }

  // Members initialise in declaration order, so t must come before home and config, which are
  // built from it.
  TempDir t;
  std::string home = t / "home/ann";
  std::string config = t / "config/ch.corvanel.glimwade";
  // A nullptr value unsets the variable, so a value in the outer environment cannot steer
  // resolution.
  ScopedEnv no_env{"GLIMWADE_PROJECT", nullptr};
  ScopedEnv config_home{"GLIMWADE_DESKTOP_CONFIG_HOME", nullptr};
  test::FakeHost host;
};

}  // namespace

// A valid file path wins over the environment (row 2). A file path with leading spaces is refused
// rather than trimmed, so the environment answers (row 4). Non-string, empty, relative,
// non-object, non-JSON and non-UTF-8 files fall through to the default with chosen false. The
// environment value is trimmed ("  /tmp/site \t" gives "/tmp/site"), but it must still be
// absolute, non-blank and UTF-8.
TEST_F(Project, ResolutionOrderFileThenEnvironmentThenDefault) {
  const std::string def = home + "/GlimWade";
  struct Case {
    const char* file;  // nullptr: no project.json
    const char* env;   // nullptr: unset
    std::string path;
    bool chosen;
  } cases[] = {
      {nullptr, nullptr, def, false},
      {R"({"path":"/Users/ann/Sites/shop"})", "/tmp/other", "/Users/ann/Sites/shop", true},
      {R"({"path":"/a b/ ","other":1})", nullptr, "/a b/ ", true},  // as stored, not trimmed
      {R"({"path":"  /lead"})", "/tmp/env", "/tmp/env", true},
      {R"({"path":5})", nullptr, def, false},
      {R"({"path":""})", nullptr, def, false},
      {R"({"path":"rel/x"})", nullptr, def, false},
      {R"(["/x"])", nullptr, def, false},
      {"not json", nullptr, def, false},
      {"{\"path\":\"/x\xff\"}", nullptr, def, false},  // not UTF-8
      {nullptr, "  /tmp/site \t", "/tmp/site", true},
      {nullptr, "relative/site", def, false},
      {nullptr, "   ", def, false},
      {nullptr, "/tmp/\xff", def, false},  // not UTF-8: unset
  };
  // Removing the config folder each round stops one row's project.json from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "-") + " | " + (c.env ? c.env : "-"));
    std::filesystem::remove_all(config);
    if (c.file) save(c.file);
    ScopedEnv env("GLIMWADE_PROJECT", c.env);
    auto r = resolve_project_folder(settings(), home);
    // With a home folder, resolution always yields a value; only the missing-home case below is an
    // error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->chosen, c.chosen);
    EXPECT_EQ(r->default_path, def);
  }
  EXPECT_FALSE(exists(def)) << "resolving creates nothing";
}

// Without a home there is no default, so resolution fails. A stored choice still answers through
// get_project, with "default" as null.
TEST_F(Project, WithoutHomeOnlyAChoiceAnswers) {
  auto none = resolve_project_folder(settings(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no home folder, so no default project folder");

  host.home_dir_.reset();
  save(R"({"path":"/srv/site"})");
  auto r = get_project(host);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"path":"/srv/site","chosen":true,"default":null})");
}

// With neither a file nor a variable, the reply is the default with chosen false. Without a config
// folder, get_project fails instead of guessing a location.
TEST_F(Project, GetAnswersTheRecordInFieldOrder) {
  auto r = get_project(host);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"path":")" + home + R"(/GlimWade","chosen":false,"default":")" + home + R"(/GlimWade"})");

  host.config_dir_.reset();
  EXPECT_FALSE(get_project(host));
}

// A value in GLIMWADE_DESKTOP_CONFIG_HOME is ignored; the settings file stays under the host's
// config folder.
TEST_F(Project, ConfigHomeVariableDoesNotMoveTheSettingsFile) {
  ScopedEnv env("GLIMWADE_DESKTOP_CONFIG_HOME", (t / "elsewhere").c_str());
  auto p = project_settings_path(host);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, settings());
}

// The surrounding spaces and the trailing newline are trimmed before the folder is created and
// stored. The set reply carries "default":null, and no ".tmp" file is left behind after a
// successful rename.
TEST_F(Project, SetTrimsCreatesAndStoresCompactJson) {
  std::string folder = home + "/New Site";
  auto r = set_project(host, {{"path", "  " + folder + "\n"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"path":")" + folder + R"(","chosen":true,"default":null})");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(test::read_text(settings()), R"({"path":")" + folder + R"("})");
  EXPECT_FALSE(exists(settings() + ".tmp"));

  // A fresh get_project reads back exactly what set_project wrote.
  auto again = get_project(host);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["path"], folder);
  EXPECT_EQ((*again)["chosen"], true);

  // An existing folder is kept as it is.
  test::write_text(folder + "/index.html", "<p>");
  ASSERT_TRUE(set_project(host, {{"path", folder}}));
  EXPECT_EQ(test::read_text(folder + "/index.html"), "<p>");
}

// Blank, relative and "~" paths all get the same full-path message, because "~" is not expanded.
// An existing file is refused by name. A path under a file fails at creation with the OS text for
// errno 17, and the leading space is trimmed before the path appears in that message. None of
// these refusals writes project.json.
TEST_F(Project, SetRefusesWhatIsNotAFolderPath) {
  std::filesystem::create_directories(home);
  test::write_text(home + "/notes.txt", "x");
  std::filesystem::create_directories(t / "config");
  test::write_text(t / "config/blocker", "x");
  struct Case {
    std::string arg;
    std::string error;
  } cases[] = {
      {"", "Choose a folder by its full path."},
      {" \t ", "Choose a folder by its full path."},
      {"Sites/shop", "Choose a folder by its full path."},
      {"~/shop", "Choose a folder by its full path."},
      {home + "/notes.txt", home + "/notes.txt is a file, not a folder."},
      {" " + home + "/notes.txt/sub", "Could not create " + home + "/notes.txt/sub: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    auto r = set_project(host, {{"path", c.arg}});
    ASSERT_FALSE(r) << c.arg;
    EXPECT_EQ(r.error(), c.error) << c.arg;
  }
  EXPECT_FALSE(exists(settings()));

  // An argument object without "path" is refused with a message naming both the command and the
  // key.
  auto missing = set_project(host, platform::Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command set_project missing required key path");
}

// Both save failures name the path involved: the settings folder when it cannot be created, and
// project.json when the rename fails.
TEST_F(Project, SaveFailuresNameTheSettingsFile) {
  std::string folder = t / "site";
  // The settings folder lies under a file.
  test::write_text(t / "cfgfile", "x");
  // t/cfgfile is a file, so creating the "app" folder beneath it fails with errno 17.
  host.config_dir_ = t / "cfgfile/app";
  auto r = set_project(host, {{"path", folder}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot create " + (t / "cfgfile/app") + ": File exists (os error 17)");

  // project.json is a folder with content: the rename fails, the earlier
  // temporary file stays for the next save to overwrite.
  host.config_dir_ = config;
  // The "inner" subfolder makes project.json a non-empty folder, so renaming the ".tmp" file onto
  // it fails with errno 21, and the ".tmp" file keeps the new content.
  std::filesystem::create_directories(settings() + "/inner");
  auto r2 = set_project(host, {{"path", folder}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "cannot save " + settings() + ": Is a directory (os error 21)");
  EXPECT_EQ(test::read_text(settings() + ".tmp"), R"({"path":")" + folder + R"("})");
}

// reply_project_choice refuses a path that is not valid UTF-8, and passes an error Result through
// with its text unchanged.
TEST(ProjectReply, PathThatIsNotUtf8IsTheWritersError) {
  auto r = reply_project_choice(ProjectChoice{"/home/\xff/GlimWade", false, std::string("/home/\xff/GlimWade")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  auto e = reply_project_choice(Result<ProjectChoice>(Err("no home folder, so no default project folder")));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "no home folder, so no default project folder");
}
