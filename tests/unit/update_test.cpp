// The updater's logic without a network: version order, the feed document,
// the day file, unpacking hand-made archives, the folder swap, the Trash
// names, the menu item, and the daily check's decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "bridge/dispatcher.h"
#include "capture.h"
#include "engine/app_state.h"
#include "fake_host.h"
#include "menu/menu_bar.h"
#include "shell/pages.h"
#include "store/privacy.h"
#include "test_env.h"
#include "update/daily_check.h"
#include "update/feed.h"
#include "update/folder_swap.h"
#include "update/install.h"
#include "update/move.h"
#include "update/updater.h"
#include "update_fixture.h"
#include "util/files.h"

using namespace glimwade;
using namespace glimwade::test;
namespace fs = std::filesystem;

namespace {

// The result is reduced to its sign, and every case is also checked reversed to prove the order
// flips. Numeric fields compare as numbers (0.6.10 > 0.6.9), and a pre-release ranks below its
// release. Numeric identifiers rank below alphanumeric ones, a shorter identifier list ranks
// lower, and anything after "+" is ignored.
TEST(UpdateVersions, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"0.7.0", "0.6.3", 1},          {"0.6.3", "0.6.3", 0},           {"0.6.10", "0.6.9", 1},
      {"1.0.0", "0.99.99", 1},        {"1.0.0-rc.1", "1.0.0", -1},     {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto o = update::compare_versions(c.a, c.b);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o < 0 ? -1 : (*o > 0 ? 1 : 0), c.order);
    auto back = update::compare_versions(c.b, c.a);
    EXPECT_EQ(*back < 0 ? -1 : (*back > 0 ? 1 : 0), -c.order);
  }
  // A two-field version cannot be compared at all, and is_newer treats an unreadable or equal
  // version as not newer.
  EXPECT_FALSE(update::compare_versions("0.7", "0.6.3"));
  EXPECT_FALSE(update::is_newer("banana", "0.6.3"));
  EXPECT_FALSE(update::is_newer("0.6.3", "0.6.3"));
  EXPECT_TRUE(update::is_newer("0.6.4", "0.6.3"));
}

// The result has three outcomes: an error for a broken document, an empty optional for a valid one
// with no package for this platform, or the release with its signature base64-decoded.
TEST(UpdateFeed, ReadsTheReleaseAndRefusesIncompleteDocuments) {
  const std::string sig_b64 = "dW50cnVzdGVkIGNvbW1lbnQ6IHgK";  // "untrusted comment: x\n"
  auto ok = update::parse_feed(R"({"version":"0.7.0","notes":"n","pub_date":"2025-01-02T03:04:05Z",
      "platforms":{"linux-x86_64":{"url":"https://h/GlimWade_0.7.0_linux-x86_64.tar.gz","signature":")" +
                               sig_b64 + "\"}}}");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->version, "0.7.0");
  EXPECT_EQ((*ok)->notes, "n");
  EXPECT_EQ((*ok)->signature, "untrusted comment: x\n");
  // package_file_name takes the last path segment of the package URL.
  EXPECT_EQ(update::package_file_name((*ok)->url), "GlimWade_0.7.0_linux-x86_64.tar.gz");

  // A release document without a package for this platform publishes
  // nothing here; it is no broken document.
  auto elsewhere = update::parse_feed(
      R"({"version":"0.7.0","platforms":{"darwin-aarch64":{"url":"https://h/p","signature":"eA=="}}})");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_FALSE(*elsewhere);

  // Each is an error: not JSON, not an object, a two-field version, no platforms, a platform given
  // as a plain string, a missing url or signature, or a signature that is not base64.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"version":"0.7","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"eA=="}}})",
      R"({"version":"0.7.0"})",
      R"({"version":"0.7.0","platforms":{"linux-x86_64":"https://h/p"}})",
      R"({"version":"0.7.0","platforms":{"linux-x86_64":{"signature":"eA=="}}})",
      R"({"version":"0.7.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
      R"({"version":"0.7.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"%%%"}}})",
  };
  for (const char* body : bad) EXPECT_FALSE(update::parse_feed(body)) << body;
  // Notes of the wrong type do not fail the document; the release is kept with notes left empty.
  auto no_notes = update::parse_feed(
      R"({"version":"0.7.0","notes":5,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"eA=="}}})");
  ASSERT_TRUE(no_notes && *no_notes);
  EXPECT_FALSE((*no_notes)->notes);
}

// The first line, trimmed, must be an optional "+" and digits within uint64 range;
// 18446744073709551616 is one past UINT64_MAX and is refused rather than wrapped. A second trimmed
// line gives the version, and a bad first line still yields an empty version.
TEST(UpdateDayFile, LineOneIsADayOnlyWhenItIsPlusAndDigits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> day;
    const char* version;
  };
  const Case cases[] = {
      {"20000", 20000, ""},          {"+123", 123, ""},
      {" 42 \r\n0.7.0\r\n", 42, "0.7.0"}, {"12a", std::nullopt, ""},
      {"-5", std::nullopt, ""},     {"", std::nullopt, ""},
      {"+", std::nullopt, ""},      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, ""}, {"7\n 0.8.0 \n", 7, "0.8.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = update::parse_day_file(c.text);
    EXPECT_EQ(f.day, c.day);
    EXPECT_EQ(f.version, c.version);
  }
  // day_of divides seconds by 86400 and clamps negative times to day 0, so 86400 * 3 + 5 is day 3.
  EXPECT_EQ(update::day_of(-1), 0u);
  EXPECT_EQ(update::day_of(86400 * 3 + 5), 3u);
  TempDir d;
  // A folder with no day file reads as no day.
  EXPECT_FALSE(update::read_day_file(d.path()).day);
}

// ---- unpacking ------------------------------------------------------------

std::vector<TarEntry> app_entries() {
  // A minimal application tree listed parents before children, as the unpacker meets them in the
  // archive.
  return {{"GlimWade/", 'd', ""},
          {"GlimWade/glimwade", 'f', "#!/bin/sh\necho new\n"},
          {"GlimWade/resources/", 'd', ""},
          {"GlimWade/resources/engine/", 'd', ""},
          {"GlimWade/resources/engine/main.mjs", 'f', "// engine\n"}};
}

// Symbolic link targets are relative to the link's folder, while hard link targets are archive
// paths. "GlimWade/top" is resources/e/.., and since e points at engine, top is resources itself,
// so top/engine/main.mjs reads the engine file.
TEST(UpdateUnpack, AnApplicationPackageUnpacksWithInnerLinks) {
  TempDir d;
  auto entries = app_entries();
  entries.push_back({"GlimWade/resources/main-link.mjs", 'l', "engine/main.mjs"});
  entries.push_back({"GlimWade/resources/hard.mjs", 'h', "GlimWade/resources/engine/main.mjs"});
  // Links read through earlier links that stay inside are fine.
  entries.push_back({"GlimWade/resources/e", 'l', "engine"});
  entries.push_back({"GlimWade/resources/through.mjs", 'l', "e/../engine/./main.mjs"});
  entries.push_back({"GlimWade/top", 'l', "resources/e/.."});
  write_tar_gz(d / "p.tar.gz", entries);
  auto s = update::unpack_package(d / "p.tar.gz", d / "out");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(update::is_app_folder(d / "out"));
  EXPECT_EQ(read_text(d / "out/resources/main-link.mjs"), "// engine\n");
  EXPECT_EQ(read_text(d / "out/resources/hard.mjs"), "// engine\n");
  EXPECT_EQ(read_text(d / "out/resources/through.mjs"), "// engine\n");
  EXPECT_EQ(read_text(d / "out/top/engine/main.mjs"), "// engine\n");
}

// Each case adds entries to a valid tree. Each must fail with its message, leave no output folder,
// and create nothing beside it or at the absolute path.
TEST(UpdateUnpack, RefusesEntriesThatLeaveTheFolderAndSpecialFiles) {
  struct Case {
    const char* name;
    std::vector<TarEntry> extra;
    const char* error;
  };
  // The last two link cases show that links are judged by what they resolve to through other
  // links. In the second, x is written while a/b does not yet exist, and it is sent outside only
  // by the later a/b -> ..; x is still the entry named in the error.
  const Case cases[] = {
      {"dot-dot", {{"GlimWade/../escape", 'f', "x"}}, "outside its folder"},
      {"dot-dot at the start", {{"../escape", 'f', "x"}}, "outside its folder"},
      {"absolute", {{"/tmp/glimwade-escape-test", 'f', "x"}}, "outside its folder"},
      {"another top folder", {{"Other/file", 'f', "x"}}, "outside its folder"},
      {"link to an absolute path", {{"GlimWade/resources/l", 'l', "/etc/passwd"}}, "link that points outside"},
      {"link climbing out", {{"GlimWade/resources/l", 'l', "../../escape"}}, "link that points outside"},
      {"hard link to outside", {{"GlimWade/resources/h", 'h', "/etc/passwd"}}, "link that points outside"},
      {"link climbing out through an earlier link",
       {{"GlimWade/a/", 'd', ""}, {"GlimWade/a/b", 'l', ".."}, {"GlimWade/x", 'l', "a/b/../../escape"},
        {"GlimWade/x/file", 'f', "x"}},
       "link that points outside its folder: GlimWade/x"},
      {"earlier link sent out by a later one",
       {{"GlimWade/a/", 'd', ""}, {"GlimWade/x", 'l', "a/b/../../escape"}, {"GlimWade/a/b", 'l', ".."}},
       "link that points outside its folder: GlimWade/x"},
      {"device node", {{"GlimWade/resources/null", 'c', ""}}, "special file"},
      {"fifo", {{"GlimWade/resources/fifo", 'p', ""}}, "special file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto entries = app_entries();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    write_tar_gz(d / "p.tar.gz", entries);
    auto s = update::unpack_package(d / "p.tar.gz", d / "out");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    // These checks run after every case, so a refused package leaves nothing of what it had
    // started to write.
    EXPECT_FALSE(fs::exists(d / "out"));
    EXPECT_FALSE(fs::exists(d / "escape"));
    EXPECT_FALSE(fs::exists("/tmp/glimwade-escape-test"));
  }
  // Writing through a link inside the package into the outside is refused
  // too (the link is fine, a later entry under it is not).
  TempDir d;
  auto entries = app_entries();
  entries.push_back({"GlimWade/resources/up", 'l', "engine"});
  entries.push_back({"GlimWade/resources/up/x", 'f', "x"});
  write_tar_gz(d / "p.tar.gz", entries);
  EXPECT_FALSE(update::unpack_package(d / "p.tar.gz", d / "out"));

  // Without the program it is no application.
  write_tar_gz(d / "q.tar.gz", {{"GlimWade/resources/", 'd', ""}});
  // Unpacking succeeds in writing but fails the application check, because is_app_folder needs the
  // program file.
  auto s = update::unpack_package(d / "q.tar.gz", d / "out2");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("no GlimWade program"), std::string::npos);
}

// When the incoming folder is missing, replace_app_folder fails and leaves both the installed
// folder and the siblings as they were. On success the app path holds the incoming tree, and
// nothing else is left beside it, not even the fresh folder.
TEST(UpdateSwap, ReplacesOrRollsBack) {
  TempDir d;
  const std::string app = d / "GlimWade";
  make_app_folder(app, "old");
  make_app_folder(d / "fresh", "new");
  const auto old_print = tree_fingerprint(app);
  const auto new_print = tree_fingerprint(d / "fresh");
  // Lists the temporary folder's entries sorted, so leftover names beside the app show up in
  // comparisons.
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  // Nothing to move in: the installed folder stays.
  auto s = update::replace_app_folder(app, d / "missing", "1");
  ASSERT_FALSE(s);
  EXPECT_EQ(tree_fingerprint(app), old_print);
  EXPECT_EQ(names(), (std::vector<std::string>{"GlimWade", "fresh"}));

  ASSERT_TRUE(update::replace_app_folder(app, d / "fresh", "2"));
  EXPECT_EQ(tree_fingerprint(app), new_print);
  EXPECT_EQ(names(), std::vector<std::string>{"GlimWade"});
}

// What an install cut short at any moment leaves beside the folder, and what
// the next install or start makes of it. Copies named "new" or "old" are
// whole; "unpacking" and "removing" never are.
TEST(UpdateSwap, RecoveryKeepsOrPutsBackAWholeFolderAndRemovesTheRest) {
  struct Case {
    const char* name;
    const char* app;                 // "old", "new" or "" (missing)
    std::vector<std::pair<std::string, std::string>> beside;  // name, "old"/"new"/"partial"/"file"/"link"
    const char* after;               // what the folder holds afterwards
    std::vector<std::string> kept;   // names that stay beside it
  };
  // When the app folder exists it is kept, and copies beside it are removed. When it is missing, a
  // whole "new" copy is used, otherwise a whole "old" copy is put back. Partial copies and links
  // are never installed. Names not exactly of the stage-and-suffix form are left alone.
  const Case cases[] = {
      {"after the exchange", "new", {{".GlimWade.new-7-1", "old"}}, "new", {}},
      {"cut short while unpacking", "old", {{".GlimWade.unpacking-7-1", "partial"}, {".GlimWade.download-7-1", "file"}},
       "old", {}},
      {"unpacked, not yet exchanged", "old", {{".GlimWade.new-7-1", "new"}}, "old", {}},
      {"cut short while removing", "new", {{".GlimWade.removing-7-1", "partial"}}, "new", {}},
      {"between the two renames", "", {{".GlimWade.old-7-1", "old"}, {".GlimWade.new-7-1", "new"}}, "new", {}},
      {"moved aside, nothing new", "", {{".GlimWade.old-7-1", "old"}, {".GlimWade.unpacking-7-1", "partial"}}, "old",
       {}},
      {"never a copy that is not whole", "", {{".GlimWade.removing-7-1", "partial"}}, "", {}},
      {"never through a link", "", {{".GlimWade.new-7-1", "link"}}, "", {}},
      {"other names stay", "old",
       {{".GlimWade.new-", "file"}, {".GlimWade.newer-1", "file"}, {".Other.new-1", "new"}, {"GlimWade.new-1", "file"}},
       "old", {".GlimWade.new-", ".GlimWade.newer-1", ".Other.new-1", "GlimWade.new-1"}},
  };
  // Fingerprints of reference old and new trees, so a recovered folder is compared by content.
  TempDir prints;
  make_app_folder(prints / "old", "old");
  make_app_folder(prints / "new", "new");
  const std::map<std::string, std::string> print = {{"old", tree_fingerprint(prints / "old")},
                                                    {"new", tree_fingerprint(prints / "new")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string app = d / "GlimWade";
    if (*c.app) make_app_folder(app, c.app);
    for (const auto& [name, what] : c.beside) {
      const std::string path = d / name;
      if (what == "file") {
        write_text(path, "x");
      } else if (what == "link") {
        // The link points at a whole new folder outside; the kept listing skips that target as
        // "elsewhere".
        make_app_folder(d / "elsewhere", "new");
        fs::create_symlink(d / "elsewhere", path);
      } else if (what == "partial") {
        fs::create_directories(path + "/resources/engine");
        write_text(path + "/resources/engine/marker.txt", "x\n");
      } else {
        make_app_folder(path, what);
      }
    }
    // Recovery runs while holding the swap lock, as an install would, and the lock is released at
    // the end of each pass.
    auto lock = update::SwapLock::take(app);
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_TRUE(update::recover_app_folder(app));
    // An empty after means the app path must not exist, as when only a partial copy or a link was
    // found.
    if (*c.after)
      EXPECT_EQ(tree_fingerprint(app), print.at(c.after));
    else
      EXPECT_FALSE(fs::exists(app));
    std::vector<std::string> kept;
    for (auto& e : fs::directory_iterator(d.path())) {
      auto name = e.path().filename().string();
      if (name != "GlimWade" && name != "elsewhere") kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
}

// While an install holds the folder's lock, a start in another process
// leaves the install's names alone, and a second install is refused.
TEST(UpdateSwap, AnInstallsNamesAreItsOwnWhileItRuns) {
  // While the lock is held, recover_app_folder_at_start leaves the unpacking folder alone and a
  // second take fails with kSwapBusy. Once the block ends and the lock is released, the same call
  // removes that folder and the installed folder stays whole.
  TempDir d;
  const std::string app = d / "GlimWade";
  make_app_folder(app, "old");
  make_app_folder(d / ".GlimWade.unpacking-7-1", "new");
  {
    auto lock = update::SwapLock::take(app);
    ASSERT_TRUE(lock);
    update::recover_app_folder_at_start(app);
    EXPECT_TRUE(fs::exists(d / ".GlimWade.unpacking-7-1"));
    auto second = update::SwapLock::take(app);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), update::kSwapBusy);
  }
  update::recover_app_folder_at_start(app);
  EXPECT_FALSE(fs::exists(d / ".GlimWade.unpacking-7-1"));
  EXPECT_TRUE(update::is_app_folder(app));
}

// ---- the menu item and the daily check ------------------------------------

void wait_for_failed_check(StderrLines& err) {
  // Polls the captured stderr for up to ten seconds for the line the failed start check writes,
  // and fails the test if it never appears.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : err.lines())
      if (line == "update check at start: failed") return;
    std::this_thread::sleep_for(Ms(10));
  }
  ADD_FAILURE() << "the check at start did not end";
}

// Each test starts with no available update and a menu bar installed on the fake host. The updater
// gets a loopback feed address and a fixed clock.
class UpdateOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    update::reset_available_update_for_tests();
    host.home_dir_ = root / "home";
    ASSERT_TRUE(install_menu_bar(host));
    update::UpdaterSettings s;
    s.feed = "https://127.0.0.1:9/latest.json";
    // 86400 * 20000 + 10 is ten seconds into day 20000, the day text the daily-check cases call
    // today.
    s.now = [] { return int64_t{86400} * 20000 + 10; };
    update::set_updater_settings(s);
  }
  void TearDown() override {
    update::reset_updater_settings();
    update::reset_available_update_for_tests();
    // Reloads the setup page so the page state recorded by the handler does not carry into the
    // next test.
    handle_main_page_load(host, "main", "glimwade-app://localhost/index.html", platform::PageLoadEvent::Finished);
  }
  // The application menu is the bar's first menu.
  std::vector<platform::MenuNode> app_menu() { return host.fake_menu().bar()[0].children; }
  int found_items() {
    int n = 0;
    // Each matching item adds 1, so a result above 1 means the item was inserted twice.
    for (auto& item : app_menu()) n += item.id == update::kUpdateFoundItem;
    return n;
  }
  TempDir root;
  FakeHost host;
};

// The first offer inserts the item at index 1, and later offers only replace the stored version.
// The item's enabled state follows the last finished page load: off on the setup page, on once a
// loopback engine page loads.
TEST_F(UpdateOffer, TheItemIsAddedOnceAtIndexOneAndFollowsThePage) {
  handle_main_page_load(host, "main", "glimwade-app://localhost/index.html", platform::PageLoadEvent::Finished);
  update::offer_update(host, "0.7.0");
  auto menu = app_menu();
  ASSERT_GT(menu.size(), 2u);
  EXPECT_EQ(menu[1].id, "update-found");
  EXPECT_EQ(menu[1].text, "Update Available\u2026");
  EXPECT_FALSE(menu[1].enabled);  // the setup page shows
  EXPECT_EQ(update::available_update(), "0.7.0");

  // A second offer keeps a single item.
  update::offer_update(host, "0.7.1");
  EXPECT_EQ(found_items(), 1);
  EXPECT_EQ(update::available_update(), "0.7.1");

  handle_main_page_load(host, "main", "http://127.0.0.1:4321/", platform::PageLoadEvent::Finished);
  EXPECT_TRUE(app_menu()[1].enabled);
}

TEST_F(UpdateOffer, AnOfferWhileTheEnginePageShowsIsEnabled) {
  handle_main_page_load(host, "main", "http://127.0.0.1:4321/", platform::PageLoadEvent::Finished);
  update::offer_update(host, "0.7.0");
  EXPECT_TRUE(app_menu()[1].enabled);
}

// Without a saved choice, or with updates off, nothing runs and no day file is written. If the
// file names today, only a saved version newer than 0.6.3 is offered and no check starts. Another
// or unreadable day is replaced by today alone and a check starts, which fails here.
TEST_F(UpdateOffer, TheDailyCheckDecidesFromTheChoiceAndTheDayFile) {
  const std::string today = "20000";
  struct Case {
    const char* name;
    bool chosen, updates;
    std::optional<std::string> file;  // before
    std::string file_after;
    std::optional<std::string> offered;
  };
  const Case cases[] = {
      {"no choice", false, true, std::nullopt, "", std::nullopt},
      {"updates off", true, false, std::nullopt, "", std::nullopt},
      {"same day, nothing found", true, true, today, today, std::nullopt},
      {"same day, running version found", true, true, today + "\n0.6.3\n", today + "\n0.6.3\n", std::nullopt},
      {"same day, newer found", true, true, today + "\n0.7.0\n", today + "\n0.7.0\n", "0.7.0"},
      // After an update the file still names the version just installed
      // or an older one: never offered.
      {"same day, older found", true, true, today + "\n0.6.2\n", today + "\n0.6.2\n", std::nullopt},
      {"another day", true, true, "19999\n0.7.0\n", today, std::nullopt},
      {"unreadable day", true, true, "12a", today, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::reset_available_update_for_tests();
    TempDir data;
    if (c.chosen) {
      // The second argument is the updates choice; the third is the same in every case.
      ASSERT_TRUE(save_privacy_choice(data.path(), c.updates, true));
    }
    if (c.file) write_text(data / update::kDayFile, *c.file);
    StderrLines err;
    update::daily_update_check(host, data.path());
    // A check that started ends (this build has no key, so it fails at once)
    // before the host goes away.
    if (c.chosen && c.updates && c.file_after != c.file.value_or("")) wait_for_failed_check(err);
    if (c.file_after.empty())
      EXPECT_FALSE(fs::exists(data / update::kDayFile));
    else
      EXPECT_EQ(read_text(data / update::kDayFile), c.file_after);
    EXPECT_EQ(update::available_update(), c.offered);
  }
}

// The engine writes the data folder too: a link in the day file's place
// is not followed, and the check at start is skipped.
TEST_F(UpdateOffer, TheDayFileIsNeverWrittenThroughALink) {
  // A link standing as the day file is neither written through nor replaced, the target keeps its
  // text, and nothing is offered.
  update::reset_available_update_for_tests();
  TempDir data, elsewhere;
  ASSERT_TRUE(save_privacy_choice(data.path(), true, true));
  write_text(elsewhere / "victim", "keep\n");
  fs::create_symlink(elsewhere / "victim", data / update::kDayFile);
  StderrLines err;
  update::daily_update_check(host, data.path());
  EXPECT_EQ(read_text(elsewhere / "victim"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(data / update::kDayFile));
  EXPECT_EQ(update::available_update(), std::nullopt);
}

// With the wait interval cut to 20 ms, no day file appears before a choice exists. Once updates
// are chosen, the deferred check writes today's day, 20000 from the fixed clock, and then fails.
TEST_F(UpdateOffer, TheDeferredCheckRunsOnceAChoiceIsSaved) {
  Timings t;
  t.privacy_wait_interval = Ms(20);
  t.privacy_wait_limit = Ms(20'000);
  ScopedTimings timed(t);
  TempDir data;
  StderrLines err;
  update::start_deferred_update_check(host, data.path());
  std::this_thread::sleep_for(Ms(100));
  EXPECT_FALSE(fs::exists(data / update::kDayFile));  // no choice yet: nothing runs
  ASSERT_TRUE(save_privacy_choice(data.path(), true, true));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds, since the deferred check runs on its own thread.
  while (!fs::exists(data / update::kDayFile) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(Ms(10));
  EXPECT_EQ(read_text(data / update::kDayFile), "20000");
  wait_for_failed_check(err);
}

// Each step takes one more name; the first free one is the answer. An info
// file without its entry (a crashed trash operation) takes its name too.
TEST(UpdateTrash, NamesAreTakenInOrderByEntriesAndInfoFiles) {
  // trash_name tries "GlimWade", "GlimWade 2" and so on. It returns the first name with no entry
  // under files and no .trashinfo under info, and dangling links count as taken there.
  TempDir d;
  fs::create_directories(d / "files");
  fs::create_directories(d / "info");
  const std::pair<std::function<void()>, const char*> steps[] = {
      {[] {}, "GlimWade"},
      {[&] { fs::create_directory(d / "files/GlimWade"); }, "GlimWade 2"},
      {[&] { fs::create_symlink(d / "nowhere", d / "files/GlimWade 2"); }, "GlimWade 3"},
      {[&] { write_text(d / "info/GlimWade 3.trashinfo", "[Trash Info]\n"); }, "GlimWade 4"},
      {[&] { fs::create_symlink(d / "nowhere", d / "info/GlimWade 4.trashinfo"); }, "GlimWade 5"},
  };
  // Steps build on each other, so each one pushes the first free name up by one.
  for (const auto& [take, want] : steps) {
    take();
    EXPECT_EQ(update::trash_name(d.path(), "GlimWade"), want);
  }
}

// can_move_into accepts an existing folder or a missing one that can be made, and refuses a file
// or a path under a file.
TEST(UpdateMove, CanMoveIntoAWritableOrCreatableFolder) {
  TempDir d;
  EXPECT_TRUE(update::can_move_into(d / "Applications"));  // can be made
  fs::create_directory(d / "Applications");
  EXPECT_TRUE(update::can_move_into(d / "Applications"));
  write_text(d / "file", "x");
  EXPECT_FALSE(update::can_move_into(d / "file"));
  EXPECT_FALSE(update::can_move_into(d / "file/Applications"));
}

}  // namespace

namespace {

// The commands as pages call them, before any choice is saved.
TEST(UpdateCommands, AnswerThroughTheDispatcherWithoutAChoice) {
  // HOME and GLIMWADE_HOME point under the temporary folder with no choice saved. So check_update
  // answers state "off", and start_update_check answers null without writing the day file.
  TempDir dir;
  FakeHost host(dir.path());
  ScopedEnv home("HOME", (dir.path() + "/home").c_str());
  ScopedEnv gw("GLIMWADE_HOME", (dir.path() + "/gw").c_str());
  ASSERT_TRUE(create_dir_all(dir.path() + "/gw"));
  host.manage_state(std::make_shared<AppState>());
  serve_app_commands(host);  // the handler, and the main window the calls come from
  const char* page = "glimwade-app://localhost/index.html";

  auto check = host.invoke("main", page, "check_update");
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->dump(), "{\"state\":\"off\"}");
  auto start = host.invoke("main", page, "start_update_check");
  ASSERT_TRUE(start) << start.error();
  EXPECT_TRUE(start->is_null());
  EXPECT_FALSE(fs::exists(dir.path() + "/gw/update-check-day"));
  // Installing is the Settings window's.
  platform::WindowSpec settings;
  settings.label = "settings";
  settings.url = platform::WindowUrl::App("settings.html");
  ASSERT_TRUE(host.create_window(settings).ok());
  auto install = host.invoke("settings", "glimwade-app://localhost/settings.html", "install_update");
  ASSERT_FALSE(install);
  // Refused with this message, and the host records no restart.
  EXPECT_EQ(install.error(), "Updates are off or this build has no update address.");
  EXPECT_EQ(host.restarts(), 0);
}

}  // namespace
