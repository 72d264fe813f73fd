// Failures that need a folder the user cannot write. The test process runs
// as root in CI, and root writes everywhere, so each case re-runs this binary
// as the user nobody (setpriv) with one disabled test selected; that test
// builds its fixture inside a folder handed to nobody and checks the subject.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "store/data_home.h"
#include "fake_host.h"
#include "platform/process.h"
#include "store/privacy.h"
#include "store/project.h"
#include "test_env.h"
#include "unprivileged.h"
#include "util/log.h"

using namespace glimwade;
using test::ScopedEnv;

namespace {

using test::exists;

// The folder the child works in (owned by the child's user).
std::string child_root() {
  // run_unprivileged sets this for the child. It is empty in the parent, which
  // REQUIRE_UNPRIVILEGED rejects.
  const char* r = std::getenv("GLIMWADE_DATA_TEST_ROOT");
  return r ? r : "";
}

// Runs the disabled test `name` of this binary as nobody (or directly when
// this process is not root) in a folder of its own.
void run_unprivileged(const std::string& name) {
  test::TempDir root;
  // Only root can hand the folder to nobody. An ordinary user keeps the folder as its own and
  // already lacks the rights the cases test.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.path().c_str(), test::kNobody, test::kNobody), 0);
  }
  // HOME also points at the folder, so the child never touches the real home.
  test::run_unprivileged_case("Unprivileged.DISABLED_" + name,
                              {{"GLIMWADE_DATA_TEST_ROOT", root.path()}, {"HOME", root.path()}});
}

// Guard of every child case: it proves nothing when run with root's rights.
#define REQUIRE_UNPRIVILEGED()                                    \
  do {                                                            \
    ASSERT_NE(::geteuid(), 0u) << "must run as an ordinary user"; \
    ASSERT_FALSE(child_root().empty());                           \
  } while (0)

}  // namespace

// ---- Parent side: one per child case ----------------------------------

TEST(DataUnprivileged, WriteCheckOnAReadOnlyFolder) { run_unprivileged("WriteCheckOnAReadOnlyFolder"); }
TEST(DataUnprivileged, MigrationCannotCreateTheDataFolder) { run_unprivileged("MigrationCannotCreateTheDataFolder"); }
TEST(DataUnprivileged, MigrationCannotRemoveTheSource) { run_unprivileged("MigrationCannotRemoveTheSource"); }
TEST(DataUnprivileged, SavesIntoReadOnlyFolders) { run_unprivileged("SavesIntoReadOnlyFolders"); }

// ---- Child side ------------------------------------------------------

TEST(Unprivileged, DISABLED_WriteCheckOnAReadOnlyFolder) {
  REQUIRE_UNPRIVILEGED();
  std::string ro = child_root() + "/ro";
  // 0555 lets the owner list and enter the folder but not create anything inside it.
  ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
  struct Case {
    std::string folder;
  } cases[] = {{ro}, {ro + "/missing/deeper"}};
  // Both the read-only folder and a path two levels below it must fail, each with a message naming
  // the folder that was asked for.
  for (const auto& c : cases) {
    auto r = check_folder_writable(c.folder);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), "GlimWade cannot write to its folder " + c.folder + ": Permission denied (os error 13)");
  }
  // The failed checks leave no probe file or subfolder behind.
  EXPECT_TRUE(std::filesystem::is_empty(ro));
  // rw does not exist yet; a missing folder under a writable parent passes the check.
  ASSERT_TRUE(check_folder_writable(child_root() + "/rw"));
}

TEST(Unprivileged, DISABLED_MigrationCannotCreateTheDataFolder) {
  REQUIRE_UNPRIVILEGED();
  std::string home = child_root() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // The former settings folder .vorle gets a file to move. Then home is made read-only, so
  // .glimwade cannot be created beside it.
  ASSERT_EQ(::mkdir((home + "/.vorle").c_str(), 0700), 0);
  test::write_text(home + "/.vorle/privacy.json", "{}");
  ASSERT_EQ(::chmod(home.c_str(), 0555), 0);

  std::vector<std::string> lines;
  set_stderr_sink([&](const std::string& l) { lines.push_back(l); });
  // Clears GLIMWADE_HOME so data_home falls back to the host's home folder.
  ScopedEnv env("GLIMWADE_HOME", nullptr);
  test::FakeHost host;
  host.home_dir_ = home;
  // Resets the migration flag so that data_home tries the migration in this run.
  detail::reset_migration_flag_for_tests();
  auto dir = data_home(host);
  set_stderr_sink(nullptr);
  // The failed creation does not change the answer: data_home still returns home/.glimwade, and
  // the failure appears only as one line on stderr.
  ASSERT_TRUE(dir) << "the migration's stop never changes the answer";
  EXPECT_EQ(*dir, home + "/.glimwade");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GlimWade: could not move older settings: cannot create " + home +
                          "/.glimwade: Permission denied (os error 13)");
  // The source stays in place when the target cannot be created.
  EXPECT_TRUE(exists(home + "/.vorle/privacy.json"));
}

TEST(Unprivileged, DISABLED_MigrationCannotRemoveTheSource) {
  REQUIRE_UNPRIVILEGED();
  // Here the child root itself is the home. .vorle is made read-only after it is filled, so its
  // files can be read and copied but not unlinked.
  std::string home = child_root();
  std::string old = home + "/.vorle";
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  test::write_text(old + "/privacy.json", "{}");
  test::write_text(old + "/install-id", "id");
  ASSERT_EQ(::chmod(old.c_str(), 0555), 0);

  std::vector<std::string> lines;
  set_stderr_sink([&](const std::string& l) { lines.push_back(l); });
  migrate_former_settings(home, home + "/.glimwade");
  set_stderr_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GlimWade: could not move older settings: cannot remove " + old +
                          "/privacy.json: Permission denied (os error 13)");
  // privacy.json reaches the target but also stays at the source. The migration stops at that
  // failure, so install-id is neither moved nor copied.
  EXPECT_TRUE(exists(old + "/privacy.json"));
  EXPECT_TRUE(exists(home + "/.glimwade/privacy.json"));
  EXPECT_TRUE(exists(old + "/install-id"));
  EXPECT_FALSE(exists(home + "/.glimwade/install-id")) << "the migration went on after a stop";
}

TEST(Unprivileged, DISABLED_SavesIntoReadOnlyFolders) {
  REQUIRE_UNPRIVILEGED();
  std::string ro = child_root() + "/ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((ro + "/config").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((ro + "/config").c_str(), 0555), 0);
  // ro is locked last because config first had to be created inside it.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);

  test::FakeHost host;
  host.home_dir_ = child_root();
  {
    // The data home is an existing read-only folder, so the save fails at its temporary file,
    // privacy.json.<pid>.tmp.
    ScopedEnv env("GLIMWADE_HOME", ro.c_str());
    auto r = set_privacy(host, {{"usage", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot write " + ro + "/privacy.json." + std::to_string(::getpid()) +
                             ".tmp: Permission denied (os error 13)");
  }
  {
    // The data home does not exist and sits under the read-only folder, so the failure comes
    // earlier, when it is created.
    ScopedEnv env("GLIMWADE_HOME", (ro + "/sub").c_str());
    auto r = set_privacy(host, {{"usage", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot create " + ro + "/sub: Permission denied (os error 13)");
  }

  host.config_dir_ = ro + "/config";
  std::string site = child_root() + "/site";
  // Three project failures: a project folder that cannot be created; a writable project folder
  // whose project.json cannot be saved in the read-only config folder; and a config folder that
  // cannot itself be created. Only the first message starts with a capital "Could".
  struct Case {
    std::string config_dir, folder, error;
  } cases[] = {
      {ro + "/config", ro + "/site", "Could not create " + ro + "/site: Permission denied (os error 13)"},
      {ro + "/config", site, "cannot save " + ro + "/config/project.json: Permission denied (os error 13)"},
      {ro + "/other", site, "cannot create " + ro + "/other: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    // Each case replaces the config folder on the shared host before saving.
    host.config_dir_ = c.config_dir;
    auto r = set_project(host, {{"path", c.folder}});
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), c.error);
  }
}
