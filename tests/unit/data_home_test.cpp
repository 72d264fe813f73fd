/*
 * Checks how data_home picks the data folder and moves seven named settings files from ~/.vorle to
 * ~/.glimwade, along with bundle_location_kind and check_folder_writable. The Migration fixture
 * points the fake host's home at a temp folder, unsets GLIMWADE_HOME, resets the run-once
 * migration flag and sends standard error into a vector. Each test builds an old folder, calls
 * data_home, and then checks file contents, inodes, modes and the number of reported lines. A
 * migration happens at most once per reset of the flag, so tests that need a second attempt reset
 * the flag before calling again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "store/data_home.h"
#include "fake_host.h"
#include "test_env.h"
#include "util/log.h"

using namespace glimwade;
using test::ScopedEnv;
using test::TempDir;

namespace {

using test::exists;
using test::perms;

// The seven names that get migrated, in the order the migration handles them. Tests index from 2
// on the assumption that privacy.json and install-id come first, and usage-days.json, the third,
// is the file the stop test blocks.
const char* kNames[] = {"privacy.json",         "install-id",       "usage-days.json", "usage-queue.jsonl",
                        "usage-delete-pending", "mcp-clients.json", "update-check-day"};

// lstat measures a link itself rather than its target. An inode that is unchanged after the move
// shows a hard link was made, not a copy.
ino_t inode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A home folder with ~/.vorle, GLIMWADE_HOME unset, the run-once flag fresh
// and standard error captured.
class Migration : public ::testing::Test {
 public:
  // The flag reset lets each test migrate afresh, and the sink makes every reported failure
  // visible in lines.
  void SetUp() override {
    host.home_dir_ = home.path();
    detail::reset_migration_flag_for_tests();
    set_stderr_sink([this](const std::string& line) { lines.push_back(line); });
  }
  // The sink is cleared so that later output is not written into this fixture's vector after it is
  // destroyed.
  void TearDown() override { set_stderr_sink(nullptr); }

  std::string vorle() const { return home / ".vorle"; }
  std::string glim() const { return home / ".glimwade"; }
  // Each file holds "old <name>", so a later read shows whether the old copy or an existing one
  // survived.
  void fill_old(const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    for (const char* n : kNames) test::write_text(dir + "/" + n, std::string("old ") + n);
  }

  TempDir home;
  // A null value unsets the variable for the fixture's lifetime; if it were set, the lookup would
  // use it and skip the migration.
  ScopedEnv no_glimwade_home{"GLIMWADE_HOME", nullptr};
  test::FakeHost host;
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(Migration, MovesAllSevenByHardLinkAndRemovesTheEmptyOldFolder) {
  fill_old(vorle());
  std::map<std::string, ino_t> before;
  for (const char* n : kNames) before[n] = inode(vorle() + "/" + n);

  auto dir = data_home(host);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, glim());
  EXPECT_EQ(perms(glim()), 0700u);
  for (const char* n : kNames) {
    EXPECT_EQ(test::read_text(glim() + "/" + n), std::string("old ") + n);
    EXPECT_EQ(inode(glim() + "/" + n), before[n]) << n << " was not moved by a hard link";
  }
  EXPECT_FALSE(exists(vorle()));
  EXPECT_TRUE(lines.empty());
}

// privacy.json as a regular file and install-id as a dangling link both block their moves. Their
// old copies stay, so the old folder is not empty and is kept, while names 2 to 6 still move.
TEST_F(Migration, ExistingTargetWinsAndTheRestStillMoves) {
  fill_old(vorle());
  ::mkdir(glim().c_str(), 0755);
  test::write_text(glim() + "/privacy.json", "new");
  // Even a dangling link counts as an existing target.
  ASSERT_EQ(::symlink("/nonexistent", (glim() + "/install-id").c_str()), 0);

  ASSERT_TRUE(data_home(host));
  EXPECT_EQ(test::read_text(glim() + "/privacy.json"), "new");
  EXPECT_EQ(test::read_text(vorle() + "/privacy.json"), "old privacy.json");
  EXPECT_TRUE(exists(vorle() + "/install-id"));
  for (size_t i = 2; i < std::size(kNames); ++i) {
    EXPECT_FALSE(exists(vorle() + "/" + kNames[i])) << kNames[i];
    EXPECT_TRUE(exists(glim() + "/" + kNames[i])) << kNames[i];
  }
  EXPECT_EQ(perms(glim()), 0755u) << "an existing data folder keeps its mode";
  EXPECT_TRUE(lines.empty());
}

TEST_F(Migration, LeavesForeignNamesLinksAndNonFoldersAlone) {
  struct Case {
    const char* what;
    std::function<void(Migration&)> setup;
    std::function<void(Migration&)> check;
  } cases[] = {
      {"only other names",
       [](Migration& m) {
         ::mkdir(m.vorle().c_str(), 0700);
         test::write_text(m.vorle() + "/settings.json", "x");
       },
       [](Migration& m) {
         EXPECT_FALSE(exists(m.glim()));
         EXPECT_TRUE(exists(m.vorle() + "/settings.json"));
       }},
      {"old folder is a regular file",
       [](Migration& m) { test::write_text(m.vorle(), "not a folder"); },
       [](Migration& m) {
         EXPECT_FALSE(exists(m.glim()));
         EXPECT_EQ(test::read_text(m.vorle()), "not a folder");
       }},
      {"a folder and a link under migrated names",
       [](Migration& m) {
         ::mkdir(m.vorle().c_str(), 0700);
         ::mkdir((m.vorle() + "/install-id").c_str(), 0700);
         // The link under a migrated name points outside the old folder. Because the expected
         // result is that no data folder is created, nothing reached through the link is moved.
         test::write_text(m.home / "elsewhere", "secret");
         ASSERT_EQ(::symlink((m.home / "elsewhere").c_str(), (m.vorle() + "/privacy.json").c_str()), 0);
       },
       [](Migration& m) {
         EXPECT_FALSE(exists(m.glim()));
         EXPECT_TRUE(exists(m.vorle() + "/install-id"));
         EXPECT_TRUE(exists(m.vorle() + "/privacy.json"));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from no folders and a fresh flag; otherwise the first case would use up
    // the run-once migration.
    std::filesystem::remove_all(vorle());
    std::filesystem::remove_all(glim());
    detail::reset_migration_flag_for_tests();
    c.setup(*this);
    auto dir = data_home(host);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, glim());
    c.check(*this);
    EXPECT_TRUE(lines.empty());
  }
}

// The files leave the link's target folder, but the link at ~/.vorle stays in place.
TEST_F(Migration, OldFolderReachedThroughALinkIsUsed) {
  TempDir real;
  std::string old = real / "v";
  fill_old(old);
  ASSERT_EQ(::symlink(old.c_str(), vorle().c_str()), 0);
  ASSERT_TRUE(data_home(host));
  for (const char* n : kNames) EXPECT_EQ(test::read_text(glim() + "/" + n), std::string("old ") + n);
  EXPECT_FALSE(exists(old + "/privacy.json"));
  EXPECT_TRUE(exists(vorle())) << "the link itself is not removed";
}

// /dev/shm is another file system: hard links fail with EXDEV and every file
// takes the copy route.
TEST_F(Migration, AcrossVolumesCopiesKeepModesAndLeaveNoTemporaryCopies) {
  std::unique_ptr<TempDir> shm;
  {
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    // TMPDIR names /dev/shm only while this TempDir is created. Hard links from there into home
    // fail with EXDEV, which forces the copy route.
    shm = std::make_unique<TempDir>();
  }
  std::string old = *shm / "v";
  fill_old(old);
  ASSERT_EQ(::chmod((old + "/privacy.json").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((old + "/install-id").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(old.c_str(), vorle().c_str()), 0);
  // A leftover copy of an earlier run is overwritten.
  ::mkdir(glim().c_str(), 0700);
  // This uses the temporary name pattern ".<name>.<pid>.moving" inside the target folder. Its mode
  // of 0666 lets the test show the finished file takes the source's 0640, not the leftover's mode.
  std::string leftover = glim() + "/.privacy.json." + std::to_string(::getpid()) + ".moving";
  test::write_text(leftover, "stale stale stale stale");
  ASSERT_EQ(::chmod(leftover.c_str(), 0666), 0);

  ASSERT_TRUE(data_home(host));
  EXPECT_TRUE(lines.empty()) << lines.front();
  for (const char* n : kNames) {
    EXPECT_EQ(test::read_text(glim() + "/" + n), std::string("old ") + n);
    EXPECT_FALSE(exists(old + "/" + n));
  }
  EXPECT_EQ(perms(glim() + "/privacy.json"), 0640u);
  EXPECT_EQ(perms(glim() + "/install-id"), 0600u);
  for (const auto& e : std::filesystem::directory_iterator(glim()))
    EXPECT_EQ(e.path().filename().string().find(".moving"), std::string::npos) << e.path();
}

TEST_F(Migration, StopAtTheThirdFileIsReportedOnceAndRetriedOnlyByTheNextProcess) {
  std::unique_ptr<TempDir> shm;
  {
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    shm = std::make_unique<TempDir>();
  }
  std::string old = *shm / "v";
  fill_old(old);
  ASSERT_EQ(::symlink(old.c_str(), vorle().c_str()), 0);
  // A folder in the way of the third file's temporary copy makes its copy fail.
  ::mkdir(glim().c_str(), 0700);
  // A non-empty folder at the third file's temporary name cannot be overwritten, so that copy
  // fails. The first two files have already moved, and the last five stay because the migration
  // stops there.
  std::string blocker = glim() + "/.usage-days.json." + std::to_string(::getpid()) + ".moving";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  test::write_text(blocker + "/keep", "x");

  ASSERT_TRUE(data_home(host));
  ASSERT_EQ(lines.size(), 1u);
  // rfind(x, 0) == 0 is a prefix check; the OS error text after the prefix is not compared.
  EXPECT_EQ(lines[0].rfind("GlimWade: could not move older settings: cannot move " + vorle() +
                               "/usage-days.json to " + glim() + "/usage-days.json: ",
                           0),
            0u)
      << lines[0];
  EXPECT_TRUE(exists(glim() + "/privacy.json"));
  EXPECT_TRUE(exists(glim() + "/install-id"));
  for (size_t i = 2; i < std::size(kNames); ++i) {
    EXPECT_TRUE(exists(old + "/" + kNames[i])) << kNames[i];
    EXPECT_FALSE(exists(glim() + "/" + kNames[i])) << kNames[i];
  }

  // Even with the blocker gone, the same process must not try again, and no new line may appear.
  std::filesystem::remove_all(blocker);
  ASSERT_TRUE(data_home(host));
  EXPECT_TRUE(exists(old + "/usage-days.json")) << "a second call in the same process tried again";
  EXPECT_EQ(lines.size(), 1u);

  // Resetting the flag acts like a new process: the remaining five files move and nothing further
  // is reported.
  detail::reset_migration_flag_for_tests();  // as a later launch
  ASSERT_TRUE(data_home(host));
  for (const char* n : kNames) EXPECT_EQ(test::read_text(glim() + "/" + n), std::string("old ") + n);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Migration, CallersArrivingDuringTheMigrationWaitForIt) {
  fill_old(vorle());
  std::atomic<bool> go{false};
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  // Eight threads spin on go so their calls overlap. early counts any caller that got an error, or
  // that returned while update-check-day, the last name, was still in the old folder.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto dir = data_home(host);
      // Every caller gets its answer only once the last file has moved.
      if (!dir || exists(vorle() + "/update-check-day")) ++early;
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(early, 0);
  EXPECT_TRUE(lines.empty()) << lines.front();
  for (const char* n : kNames) EXPECT_EQ(test::read_text(glim() + "/" + n), std::string("old ") + n);
}

TEST_F(Migration, DataFolderThatIsAFileStopsAtCreate) {
  fill_old(vorle());
  // The data path exists as a file, so creating the folder fails with EEXIST. data_home still
  // answers with the path, reports one line and moves nothing.
  test::write_text(glim(), "in the way");
  ASSERT_TRUE(data_home(host));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GlimWade: could not move older settings: cannot create " + glim() +
                          ": File exists (os error 17)");
  for (const char* n : kNames) EXPECT_TRUE(exists(vorle() + "/" + n));
}

TEST_F(Migration, GlimwadeHomeDecidesTheFolderAndSkipsTheMigration) {
  fill_old(vorle());
  struct Case {
    const char* value;
    std::string expected;
    bool migrates;
  } cases[] = {
      {"relative/data", "relative/data", false},
      {" /spaced ", " /spaced ", false},
      {"/abs/data", "/abs/data", false},
      {"", glim(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("GLIMWADE_HOME", c.value);
    auto dir = data_home(host);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.expected);
    EXPECT_EQ(exists(vorle() + "/privacy.json"), !c.migrates);
    if (!c.migrates) {
      EXPECT_FALSE(exists(c.expected)) << "the data folder is not created by the lookup";
    }
  }
}

// Even when GLIMWADE_HOME is set, a missing home folder is an error whose text starts with "no
// home dir: ".
TEST_F(Migration, NoHomeFolderFailsEvenWithGlimwadeHome) {
  host.home_dir_.reset();
  ScopedEnv env("GLIMWADE_HOME", "/abs/data");
  auto dir = data_home(host);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().rfind("no home dir: ", 0), 0u) << dir.error();
}

TEST(BundleLocation, KindFromTheExecutablePath) {
  struct Case {
    const char* path;
    std::optional<std::string> kind;
  } cases[] = {
      {"/media/ann/STICK/GlimWade/glimwade", "disk-image"},
      {"/run/media/ann/GlimWade/glimwade", "disk-image"},
      {"/tmp/.mount_GlimWaXyZ12/usr/bin/glimwade", "disk-image"},
      {"/media", std::nullopt},
      {"/mediaX/glimwade", std::nullopt},
      {"/opt/GlimWade/glimwade", std::nullopt},
      {"/home/ann/.local/opt/glimwade/glimwade", std::nullopt},
      {"/work/main/build/app/glimwade", std::nullopt},
      {"/tmp/.mountX/glimwade", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_location_kind(c.path), c.kind) << c.path;
}

// The three missing levels are created, and the probe file is gone afterwards, so the folder stays
// empty after both calls.
TEST(WriteCheck, CreatesMissingFoldersAndLeavesNoProbe) {
  TempDir t;
  std::string dir = t / "a/b/c";
  ASSERT_TRUE(check_folder_writable(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  ASSERT_TRUE(check_folder_writable(dir)) << "an existing folder is fine";
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(WriteCheck, PlantedLinkAtTheProbeNameDoesNotTouchItsTarget) {
  TempDir t;
  std::string victim = t / "victim";
  test::write_text(victim, "precious");
  // The check's probe name is ".glimwade-write-check-<pid>". A link planted there is removed, and
  // its target keeps its content.
  std::string probe = t / (".glimwade-write-check-" + std::to_string(::getpid()));
  ASSERT_EQ(::symlink(victim.c_str(), probe.c_str()), 0);
  ASSERT_TRUE(check_folder_writable(t.path()));
  EXPECT_EQ(test::read_text(victim), "precious");
  EXPECT_FALSE(exists(probe));
}

TEST(WriteCheck, FolderUnderAFileIsReported) {
  TempDir t;
  test::write_text(t / "file", "x");
  auto r = check_folder_writable(t / "file/sub");
  ASSERT_FALSE(r);
  // A path under a regular file fails with EEXIST, reported in the "cannot write to its folder"
  // form.
  EXPECT_EQ(r.error(), "GlimWade cannot write to its folder " + (t / "file/sub") + ": File exists (os error 17)");
}
