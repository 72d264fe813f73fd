// The shared file helpers: the atomic write and its failing steps, and the
// folder creation.
#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "test_env.h"
#include "store/privacy.h"
#include "util/files.h"

using namespace glimwade;
using test::TempDir;

namespace {

using test::exists;
using test::perms;
using test::ScopedUmask;

}  // namespace

// The target starts longer than the new content, and the stale temporary file is longer still, so
// reading exactly "new" shows both were replaced whole, with no old tail left. pid_tmp_path
// appends the process id and ".tmp": in process 4242, "state.json" gives "state.json.4242.tmp".
TEST(AtomicWrite, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  TempDir t;
  // The fixed umask makes the modes predictable, since 022 takes nothing from 0600.
  ScopedUmask mask(022);
  const std::string target = t / "state.json", tmp = pid_tmp_path(target);
  EXPECT_EQ(tmp, target + "." + std::to_string(::getpid()) + ".tmp");
  test::write_text(target, "old content that is longer");
  // A stale temporary file of an earlier failed save is overwritten.
  test::write_text(tmp, "stale stale stale stale stale stale");

  ASSERT_TRUE(atomic_write(target, tmp, "new", 0600));
  EXPECT_EQ(test::read_text(target), "new");
  EXPECT_FALSE(exists(tmp));

  ASSERT_TRUE(atomic_write(t / "fresh", t / "fresh.tmp", "x", 0600));
  EXPECT_EQ(perms(t / "fresh"), 0600u);
  // With no mode argument the default mode applies, less the umask. Empty content is written as an
  // empty file, not treated as a failure.
  ASSERT_TRUE(atomic_write(t / "plain", t / "plain.tmp", ""));
  EXPECT_EQ(perms(t / "plain"), 0644u) << "the default mode less the umask";
  EXPECT_EQ(test::read_text(t / "plain"), "");
}

// Lowers the file size limit (writes past it fail with EFBIG, the signal
// ignored) and restores it.
class ScopedFileSizeLimit {
 public:
  // Saves the current limits so the destructor can restore them, then lowers only the soft limit
  // and keeps the hard one from old_. SIGXFSZ is ignored before the limit drops, because its
  // default action ends the process; a write past the limit then fails with EFBIG instead.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back up before the old handler returns, so no write in between can meet the
  // lowered limit while the signal's default action is in place.
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Each pass plants a symlink at the temporary name, once aimed at an existing file and once at a
// name that does not exist. The write must replace the link rather than open through it: the
// victim keeps its text, the dangling aim is never created, and the target ends as a regular file.
TEST(AtomicWrite, PlantedLinksAtTheTemporaryNameAreReplacedNotFollowed) {
  TempDir t;
  const std::string victim = t / "victim", dangling = t / "created-elsewhere";
  test::write_text(victim, "untouched");
  for (const std::string& aim : {victim, dangling}) {
    SCOPED_TRACE(aim);
    const std::string target = t / "settings.json", tmp = target + ".tmp";
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(aim, tmp);
    ASSERT_TRUE(atomic_write(target, tmp, "saved", 0600));
    EXPECT_EQ(test::read_text(target), "saved");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(test::read_text(victim), "untouched");
    EXPECT_FALSE(exists(dangling));
  }
}

// Each case forces a different step to fail. A missing temporary folder makes the open fail with
// ENOENT. The seven bytes of "content" over a three-byte size limit make the write fail with
// EFBIG. Renaming a regular file onto a directory fails with EISDIR.
TEST(AtomicWrite, EachFailingStepIsNamedWithTheSystemError) {
  TempDir t;
  struct Case {
    const char* what;
    std::string target, tmp;
    WriteStep step;
    std::string error;
    bool target_kept;  // the target is unchanged afterwards
  } cases[] = {
      {"temporary folder missing", t / "target", t / "missing/target.tmp", WriteStep::Open,
       "No such file or directory (os error 2)", true},
      {"writing fails", t / "target", t / "target.tmp", WriteStep::Write, "File too large (os error 27)", true},
      {"target is a folder", t / "folder", t / "folder.tmp", WriteStep::Rename, "Is a directory (os error 21)", true},
  };
  std::filesystem::create_directories(t / "folder/inner");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_text(t / "target", "kept");
    // The expected step is never the starting value, so a match below can only come from
    // atomic_write setting it.
    WriteStep step = WriteStep::Open;
    if (c.step == WriteStep::Open) step = WriteStep::Rename;  // must be overwritten
    // The write step fails through a file size limit below the content's size.
    std::optional<ScopedFileSizeLimit> limit;
    if (c.step == WriteStep::Write) limit.emplace(3);
    auto r = atomic_write(c.target, c.tmp, "content", 0600, &step);
    // The limit is lifted before anything else writes, because the next case's four-byte "kept"
    // would itself exceed three bytes.
    limit.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(test::read_text(t / "target"), "kept");
  }
  // A failed rename leaves the flushed temporary file for the next save.
  EXPECT_EQ(test::read_text(t / "folder.tmp"), "content");
}

// With the umask at 0, the intermediate "a" and the last level both show exactly the mode passed.
// Regular files, paths through a file and dangling links are refused, while a link to an existing
// folder is followed.
TEST(CreateDirAll, CreatesEveryMissingFolderWithTheModeAndRefusesNonFolders) {
  TempDir t;
  ScopedUmask mask(0);
  ASSERT_TRUE(create_dir_all(t / "a/b/c", 0700));
  EXPECT_EQ(perms(t / "a"), 0700u);
  EXPECT_EQ(perms(t / "a/b/c"), 0700u);
  EXPECT_TRUE(create_dir_all(t / "a/b/c/")) << "an existing folder is fine";

  test::write_text(t / "file", "x");
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((t / "a").c_str(), (t / "to-folder").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {t / "file", false},
      {t / "file/sub", false},
      {t / "dangling", false},
      {t / "dangling/sub", false},
      {t / "to-folder/new", true},
  };
  for (const auto& c : cases) {
    auto r = create_dir_all(c.path);
    EXPECT_EQ(r.ok(), c.ok) << c.path << (r ? "" : ": " + r.error());
  }
  EXPECT_FALSE(exists(t / "nowhere")) << "a dangling link is never followed into a new folder";
  EXPECT_TRUE(exists(t / "a/new"));
}

// The replace goes ahead only when the disk agrees with what the caller expects, and an absent
// file agrees only with an absent expectation. changed starts true, so a success must clear it and
// a refusal must leave it set.
TEST(AtomicReplace, ReplacesOnlyWhileTheTargetHoldsWhatWasExpected) {
  TempDir t;
  ScopedUmask mask(022);
  const std::string target = t / "c.json", tmp = t / ".c.json.tmp";
  struct Case {
    const char* what;
    std::optional<std::string> on_disk;   // none: no target
    std::optional<std::string> expected;  // none: expected absent
    bool replaced;
  } cases[] = {
      {"unchanged file", "old", "old", true},
      {"rewritten meanwhile", "newer", "old", false},
      {"removed meanwhile", std::nullopt, "old", false},
      {"created meanwhile", "theirs", std::nullopt, false},
      {"still absent", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ::unlink(target.c_str());
    if (c.on_disk) test::write_text(target, *c.on_disk);
    ReplaceOptions o;
    o.create_mode = 0600;
    o.exclusive = true;
    o.remove_tmp_on_failure = true;
    o.expected = &c.expected;
    bool changed = true;
    o.changed = &changed;
    auto r = atomic_replace(target, tmp, "ours", o);
    EXPECT_EQ(r.ok(), c.replaced) << c.what;
    EXPECT_EQ(changed, !c.replaced) << c.what;
    EXPECT_FALSE(exists(tmp)) << c.what;
    if (c.replaced) {
      EXPECT_EQ(test::read_text(target), "ours") << c.what;
    } else if (c.on_disk) {
      EXPECT_EQ(test::read_text(target), *c.on_disk) << c.what << ": the other writer's file stays";
    } else {
      EXPECT_FALSE(exists(target)) << c.what;
    }
  }
}

// Under umask 077 the target still ends 0644, so o.mode applies whatever the umask. A leftover at
// the temporary name makes the exclusive open fail with EEXIST. It is then removed and the target
// keeps "a", so the next call succeeds.
TEST(AtomicReplace, ExclusiveCreateGivesTheModeAndRemovesWhatItCouldNotUse) {
  TempDir t;
  ScopedUmask mask(077);
  const std::string target = t / "f", tmp = t / "f.tmp";
  ReplaceOptions o;
  o.create_mode = 0600;
  o.exclusive = true;
  o.mode = 0644;
  o.remove_tmp_on_failure = true;
  o.sync_folder = true;
  ASSERT_TRUE(atomic_replace(target, tmp, "a", o));
  EXPECT_EQ(perms(target), 0644u) << "the given mode, whatever the umask";
  test::write_text(tmp, "leftover");
  WriteStep step = WriteStep::Write;
  auto r = atomic_replace(target, tmp, "b", o, &step);
  ASSERT_FALSE(r);
  EXPECT_EQ(step, WriteStep::Open);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_FALSE(exists(tmp));
  EXPECT_EQ(test::read_text(target), "a");
  ASSERT_TRUE(atomic_replace(target, tmp, "b", o));
  EXPECT_EQ(test::read_text(target), "b");
}

// before_rename runs after the target has been checked against expected and before the rename, and
// it renames another file onto the target. The replace must then refuse, report changed, leave
// that file in place and remove its own temporary file.
TEST(AtomicReplace, AWriterBetweenTheCheckAndTheRenameKeepsItsFile) {
  TempDir t;
  const std::string target = t / "c.json", tmp = t / ".c.json.tmp";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file at the start
  } cases[] = {{"file rewritten", "old"}, {"file created", std::nullopt}};
  for (const auto& c : cases) {
    ::unlink(target.c_str());
    if (c.before) test::write_text(target, *c.before);
    ReplaceOptions o;
    o.exclusive = true;
    o.remove_tmp_on_failure = true;
    // expected matches the disk at the start, so the first check passes and only the hook's rename
    // can cause the refusal.
    o.expected = &c.before;
    bool changed = false;
    o.changed = &changed;
    o.before_rename = [&] {  // another program replaces the file, as editors do
      test::write_text(t / "theirs", "theirs");
      ASSERT_EQ(::rename((t / "theirs").c_str(), target.c_str()), 0);
    };
    auto r = atomic_replace(target, tmp, "ours", o);
    EXPECT_FALSE(r) << c.what;
    EXPECT_TRUE(changed) << c.what;
    EXPECT_EQ(test::read_text(target), "theirs") << c.what;
    EXPECT_FALSE(exists(tmp)) << c.what;
  }
}

// Every file the shell reads goes through read_file: anything but a regular
// file is refused at once, without blocking and without reading it.
TEST(ReadFile, OnlyRegularFilesAreRead) {
  TempDir t;
  test::write_text(t / "plain", "text");
  // A FIFO would make an ordinary open for reading wait for a writer, and /dev/zero never ends.
  // The links to /dev/zero and to the FIFO show the file type is judged on what a link leads to.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (t / "zero").c_str()), 0);
  ASSERT_EQ(::symlink((t / "fifo").c_str(), (t / "to-fifo").c_str()), 0);
  std::filesystem::create_directories(t / "folder");
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {"plain", "text", ""},
      {"fifo", std::nullopt, "not a regular file"},
      {"to-fifo", std::nullopt, "not a regular file"},
      {"zero", std::nullopt, "not a regular file"},
      {"folder", std::nullopt, "not a regular file"},
      {"missing", std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = read_file(t / c.name);
    if (c.text) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // One of the shell's own data files as a named pipe: no choice, at once.
  ASSERT_EQ(::mkfifo((t / "privacy.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_privacy_choice(t.path()).chosen);
}
