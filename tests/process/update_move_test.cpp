// The move into the applications folder in temporary folders (and an update
// refused for a folder the user cannot write): the layout
// checks, the copy with cp, the older copy going to the freedesktop Trash,
// the failing last step bringing it back, a copy refused for lack of
// permission (as an unprivileged user), and the relaunch script against a
// real short-lived process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fake_host.h"
#include "platform/process.h"
#include "test_env.h"
#include "update/install.h"
#include "update/move.h"
#include "update/updater.h"
#include "store/config.h"
#include "store/data_home.h"
#include "unprivileged.h"
#include "update_fixture.h"
#include "util/files.h"

using namespace glimwade;
using namespace glimwade::test;
namespace fs = std::filesystem;

namespace {

// Each test gets a fake volume under its own temporary root, holding an application folder, with
// the applications and trash folders placed beside it, so the move never touches the real home;
// members are built in declaration order, so root exists before SetUp uses it.
class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    volume = root / "media/STICK";
    source = volume + "/GlimWade";
    make_app_folder(source, "new");
    paths.executable = source + "/glimwade";
    paths.applications = root / "home/Applications";
    paths.trash = root / "home/.local/share/Trash";
    paths.shell = "/bin/true";  // no relaunch while the test binary runs
    const std::string v = volume;
    // Only executables under the volume path followed by a slash count as "disk-image":
    // root/media/STICK/GlimWade/glimwade does, root/installed/GlimWade/glimwade gives nullopt; the
    // lambda holds its own copy of the volume path.
    paths.location_kind = [v](const std::string& exe) -> std::optional<std::string> {
      if (exe.rfind(v + "/", 0) == 0) return std::string("disk-image");
      return std::nullopt;
    };
  }
  std::string target() { return paths.applications + "/GlimWade"; }
  // True when the applications folder is absent or has no entry whose name contains ".moving-",
  // the name the staged copy carries before it takes its place.
  bool no_temporary_copy() {
    if (!fs::exists(paths.applications)) return true;
    for (auto& e : fs::directory_iterator(paths.applications))
      if (e.path().filename().string().find(".moving-") != std::string::npos) return false;
    return true;
  }
  TempDir root;
  std::string volume, source;
  update::MovePaths paths;
  FakeHost host;
};

// Every refusal here happens before anything is written, so the applications folder must still not
// exist afterwards.
TEST_F(Move, OnlyAnApplicationFolderOnAVolumeMoves) {
  auto elsewhere = paths;
  elsewhere.executable = root / "installed/GlimWade/glimwade";
  auto r = update::move_to_applications(host, elsewhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GlimWade already runs from its folder.");
  EXPECT_FALSE(fs::exists(paths.applications));

  // One executable lies outside an application folder and the other has the wrong file name; both
  // are refused with the same message.
  for (const std::string& exe : {volume + "/bin/glimwade", source + "/other-name"}) {
    fs::create_directories(parent_dir(exe));
    write_text(exe, "");
    auto p = paths;
    p.executable = exe;
    auto r2 = update::move_to_applications(host, p);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "GlimWade does not run from an app.");
  }
  EXPECT_FALSE(fs::exists(paths.applications));

  // Clearing both folders gives an error starting with "no home dir: ", and the unset exit code
  // shows the host was never asked to quit.
  auto homeless = paths;
  homeless.applications.clear();
  homeless.trash.clear();
  auto r3 = update::move_to_applications(host, homeless);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().rfind("no home dir: ", 0), 0u);
  EXPECT_FALSE(host.exit_code());
}

// Both "GlimWade" and "GlimWade 2" are taken before the move, one by a files entry and one by a
// lone info file, so the older copy must land as "GlimWade 3".
TEST_F(Move, AnOlderCopyGoesToTheTrashUnderTheNextFreeName) {
  make_app_folder(target(), "older");
  const auto older = tree_fingerprint(target());
  fs::create_directories(paths.trash + "/files/GlimWade");
  // An info file left without its entry keeps its name taken.
  fs::create_directories(paths.trash + "/info");
  write_text(paths.trash + "/info/GlimWade 2.trashinfo", "left over");
  auto r = update::move_to_applications(host, paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree_fingerprint(target()), tree_fingerprint(source));
  EXPECT_EQ(tree_fingerprint(paths.trash + "/files/GlimWade 3"), older);
  EXPECT_FALSE(fs::exists(paths.trash + "/files/GlimWade 2"));
  EXPECT_EQ(read_text(paths.trash + "/info/GlimWade 2.trashinfo"), "left over");
  const std::string info = read_text(paths.trash + "/info/GlimWade 3.trashinfo");
  // The info file follows the freedesktop layout: a header, the original path of the trashed
  // folder, then the deletion date.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + target() + "\nDeletionDate=", 0), 0u) << info;
  EXPECT_TRUE(no_temporary_copy());
  // An exit code of 0 means the relaunch started and the host was told to end this process.
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(Move, AFailingLastRenameBringsTheOlderCopyBack) {
  make_app_folder(target(), "older");
  const auto older = tree_fingerprint(target());
  // The hook fails only the rename of the staged ".moving-" copy and passes every other rename to
  // ::rename, so the older copy does reach the trash and must then be brought back.
  paths.rename = [](const char* from, const char* to) {
    if (std::string(from).find(".moving-") != std::string::npos) {
      // EACCES is set so the error text ends with the system's "Permission denied" message.
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  auto r = update::move_to_applications(host, paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("GlimWade could not take its place in Applications: Permission denied", 0), 0u)
      << r.error();
  // Undoing the step restores the older tree and removes both the trash entry and its info file.
  EXPECT_EQ(tree_fingerprint(target()), older);
  EXPECT_FALSE(fs::exists(paths.trash + "/files/GlimWade"));
  EXPECT_FALSE(fs::exists(paths.trash + "/info/GlimWade.trashinfo"));
  EXPECT_TRUE(no_temporary_copy());
  EXPECT_FALSE(host.exit_code());
}

// What status offers as "disk-image" the move takes: an application folder
// in a self-mounted image under /tmp/.mount_ is copied like one on a drive.
TEST_F(Move, WhatStatusOffersTheMoveTakes) {
  // mkdtemp fills in the six Xs in place, so the name keeps the /tmp/.mount_ prefix the location
  // rule looks for.
  std::string mount = "/tmp/.mount_GlimWaXXXXXX";
  ASSERT_NE(::mkdtemp(mount.data()), nullptr);
  const std::string image_folder = mount + "/GlimWade";
  make_app_folder(image_folder, "image");
  const std::string exe = image_folder + "/glimwade";
  EXPECT_EQ(bundle_location_kind(exe), std::optional<std::string>("disk-image"));
  auto p = paths;
  p.executable = exe;
  p.location_kind = nullptr;  // the rule status answers with
  auto r = update::move_to_applications(host, p);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(tree_fingerprint(target()), tree_fingerprint(image_folder));
  EXPECT_EQ(host.exit_code(), 0);
  fs::remove_all(mount);
}

// With a shell that does not exist the relaunch fails; the copy stays in Applications, the error
// tells the user to open it from there, and the process is not asked to exit.
TEST_F(Move, AFailingRelaunchLeavesTheCopyAndKeepsRunning) {
  paths.shell = root / "no-such-shell";
  auto r = update::move_to_applications(host, paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("GlimWade is in Applications now, open it from there (", 0), 0u) << r.error();
  EXPECT_TRUE(update::is_app_folder(target()));
  EXPECT_FALSE(host.exit_code());
}

// Runs as the user nobody (see CopyRefusedWithoutPermission).
TEST(Unprivileged, DISABLED_CopyRefused) {
  // Root ignores the 0555 mode, so the check below would prove nothing when run as root.
  ASSERT_NE(::geteuid(), 0u);
  TempDir root;
  update::MovePaths paths;
  const std::string source = root / "media/GlimWade";
  make_app_folder(source, "new");
  paths.executable = source + "/glimwade";
  paths.applications = root / "Applications";
  paths.trash = root / "Trash";
  paths.shell = "/bin/true";
  paths.location_kind = [](const std::string&) { return std::optional<std::string>("disk-image"); };
  fs::create_directories(paths.applications);
  // A read-only applications folder makes cp fail to create the copy.
  ASSERT_EQ(::chmod(paths.applications.c_str(), 0555), 0);
  FakeHost host;
  EXPECT_FALSE(update::can_move_into(paths.applications));
  auto r = update::move_to_applications(host, paths);
  ::chmod(paths.applications.c_str(), 0755);
  ASSERT_FALSE(r);
  const std::string prefix = "GlimWade could not copy itself into " + paths.applications + ": /bin/cp: cannot create";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_NE(r.error().find("Permission denied"), std::string::npos);
  // A refused copy leaves nothing behind in the applications folder.
  EXPECT_TRUE(fs::is_empty(paths.applications));
}

// Runs as the user nobody (see UpdateRefusedWithoutPermission).
TEST(Unprivileged, DISABLED_UpdateRefused) {
  ASSERT_NE(::geteuid(), 0u);
  TempDir root;
  const std::string app = root / "apps/GlimWade";
  make_app_folder(app, "old");
  const auto before = tree_fingerprint(app);
  // A read-only parent folder means the application folder cannot be replaced.
  ASSERT_EQ(::chmod((root / "apps").c_str(), 0555), 0);
  update::UpdaterOptions o;
  o.endpoint = "https://127.0.0.1:9/latest.json";
  o.pubkey = app_configuration().updater_pubkey();
  o.current_version = "0.6.3";
  o.app_folder = app;
  auto updater = update::Updater::build(o);
  ASSERT_TRUE(updater) << updater.error();
  update::Release r;
  r.version = "0.7.0";
  r.url = "https://127.0.0.1:9/" + update::package_name_for("0.7.0");
  // The release URL points at a port that cannot answer, yet the expected error is about
  // permission, so the writable-folder check has to come before any download.
  auto err = updater->download_and_install(r, nullptr);
  ::chmod((root / "apps").c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "GlimWade cannot replace itself in " + root / "apps" + ": Permission denied (os error 13)");
  EXPECT_EQ(tree_fingerprint(app), before);
}

// The DISABLED_ prefix keeps these cases out of the normal run; this builds the full test name,
// which run_unprivileged_case then runs.
void run_unprivileged(const std::string& name) { run_unprivileged_case("Unprivileged.DISABLED_" + name); }

TEST(MoveUnprivileged, CopyRefusedWithoutPermission) { run_unprivileged("CopyRefused"); }
TEST(UpdateUnprivileged, UpdateRefusedWithoutPermission) { run_unprivileged("UpdateRefused"); }

TEST(MoveRelaunch, TheScriptStartsTheProgramOnlyAfterTheProcessHasEnded) {
  TempDir d;
  const std::string marker = d / "marker";
  const std::string program = d / "program";
  // The script records its own open descriptors in the marker file, so the marker only appears
  // once the script has actually run.
  write_text(program, "#!/bin/sh\nls /proc/$$/fd > '" + marker + "'\n");
  ::chmod(program.c_str(), 0755);

  platform::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"1"};
  auto child = platform::spawn(sleeper);
  ASSERT_TRUE(child) << child.error();
  // The script is told to wait for the sleeper's pid before it starts the program.
  ASSERT_TRUE(update::start_relaunch("/bin/sh", child->pid(), program));

  // 300 ms is well under the one-second sleep, so a marker at this point means the program started
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker)) << "started while the process still ran";
  // Waiting ends and reaps the sleeper, so its pid no longer belongs to a live process.
  ASSERT_TRUE(child->wait());
  // The loop polls every 50 ms and allows up to 20 s for the script to notice the end and start
  // the program.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(marker));
}

}  // namespace
