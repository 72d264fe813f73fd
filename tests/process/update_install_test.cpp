// The updater against a real loopback HTTPS server (Node, certificate from
// openssl) with packages made by scripts/package.sh and signed with the
// build's test key: the states of a check, a good install, and every
// refusal leaving the installed folder exactly as it was.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <random>
#include <thread>

#include <filesystem>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "capture.h"
#include "fake_host.h"
#include "platform/app_paths.h"
#include "store/config.h"
#include "store/privacy.h"
#include "test_env.h"
#include "update/commands.h"
#include "update/daily_check.h"
#include "update/feed.h"
#include "update/folder_swap.h"
#include "update/updater.h"
#include "update_fixture.h"
#include "util/files.h"
#include "util/timings.h"

using namespace glimwade;
using namespace glimwade::test;
namespace fs = std::filesystem;

namespace {

// The version the freshly built package carries. kPackage is its file name as package_name_for
// gives it.
const std::string kNew = "0.7.0";
const std::string kPackage = update::package_name_for(kNew);

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short limits make the hanging and stalling cases end within seconds: 1.5 s for a check, 5 s
    // for an install and a 1 s low-speed window.
    Timings t;
    t.update_check_timeout = Ms(1500);
    t.update_install_timeout = Ms(5000);
    t.update_low_speed_window = Ms(1000);
    set_timings(t);
    host.home_dir_ = root / "home";
    installed = root / "GlimWade";
    make_app_folder(installed, "old");
    fresh_app = root / "build-0.7.0";
    make_app_folder(fresh_app, "new");
    fs::create_directories(fresh_app + "/resources/engine/more");
    // Data that does not compress, so the package has some size.
    std::string noise(300000, '\0');
    // A fixed seed keeps the 300000 bytes of noise, and so the package, the same on every run.
    std::mt19937 gen(7);
    for (auto& ch : noise) ch = static_cast<char>(gen());
    write_text(fresh_app + "/resources/engine/more/big.bin", noise);
    // The package, its signature and the feed listing it are written into the server's root.
    make_package(fresh_app, kNew, server.root(), updater_test_secret_key_file(), server.url(""), "Fixes");
    // The fingerprint of the untouched old folder. Each refusal must leave the folder equal to it.
    before = tree_fingerprint(installed);

    data = root / "data";
    fs::create_directories(data);
    // The privacy choice saved in data allows updates. Tests point GLIMWADE_HOME at data when they
    // need an install to be permitted.
    ASSERT_TRUE(save_privacy_choice(data, true, true));
    update::UpdaterSettings s;
    s.feed = server.url("latest.json");
    s.ca_file = server.ca_file();
    s.pubkey = app_configuration().updater_pubkey();
    s.app_folder = installed;
    update::set_updater_settings(s);
  }
  void TearDown() override {
    update::reset_updater_settings();
    set_timings(Timings{});
  }

  nlohmann::json feed() { return nlohmann::json::parse(read_file(server.root() + "/latest.json").value()); }
  void set_feed(const nlohmann::json& f) { write_text(server.root() + "/latest.json", f.dump()); }
  // The whole signature text goes into the entry as base64. A buffer of 2n+8 is more than the
  // 4/3·n characters plus padding and the terminating NUL sodium writes, so for 100 bytes 137 of
  // the 208 are used. Resizing to strlen then drops the unused tail.
  void set_feed_signature(const std::string& sig_text) {
    auto f = feed();
    std::string b64(sig_text.size() * 2 + 8, '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(sig_text.data()),
                      sig_text.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    f["platforms"]["linux-x86_64"]["signature"] = b64;
    set_feed(f);
  }
  // Everything beside the installed folder other than the two fixtures.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root.path())) {
      auto name = e.path().filename().string();
      // The four fixtures here are GlimWade, build-0.7.0, data and home. Any other name was left
      // beside them by an install.
      if (name != "GlimWade" && name != "build-0.7.0" && name != "data" && name != "home") out.push_back(name);
    }
    return out;
  }
  Status install() { return update::install_update(host); }

  UpdateServer server;
  TempDir root;
  ScopedEnv glimwade_home{"GLIMWADE_HOME", nullptr};
  FakeHost host;
  std::string installed, fresh_app, data, before;
};

TEST_F(UpdateInstall, GoodUpdateReplacesTheFolderReportsProgressAndRestarts) {
  ScopedEnv env("GLIMWADE_HOME", data.c_str());
  ASSERT_TRUE(install()) << install().error();
  EXPECT_EQ(tree_fingerprint(installed), tree_fingerprint(fresh_app));
  EXPECT_EQ(host.restarts(), 1);
  EXPECT_EQ(platform::restart_executable(), installed + "/glimwade");
  // gtest evaluates the streamed message only when the check fails, so `leftovers()[0]` is read
  // only when the list is not empty.
  EXPECT_TRUE(leftovers().empty()) << leftovers()[0];

  const auto size = fs::file_size(server.root() + "/" + kPackage);
  uint64_t last = 0;
  int events = 0;
  for (auto& [name, payload] : host.emitted()) {
    if (name != "update-progress") continue;
    ++events;
    // Each progress payload must begin with "got". That count must rise on every event and end at
    // the package's file size, and total must equal that size throughout.
    EXPECT_EQ(payload.dump().rfind("{\"got\":", 0), 0u);
    EXPECT_GT(payload["got"].get<uint64_t>(), last);
    last = payload["got"].get<uint64_t>();
    EXPECT_EQ(payload["total"], size);
  }
  EXPECT_GE(events, 1);
  EXPECT_EQ(last, size);
}

TEST_F(UpdateInstall, PackageWithoutLengthReportsNullTotals) {
  ScopedEnv env("GLIMWADE_HOME", data.c_str());
  // Chunked sending leaves out the length, so total stays null. The count must still rise on every
  // event and reach the package's size.
  server.set_routes({{"/" + kPackage, {{"file", kPackage}, {"chunked", true}}}});
  ASSERT_TRUE(install()) << install().error();
  int events = 0;
  uint64_t last = 0;
  for (auto& [name, payload] : host.emitted()) {
    if (name != "update-progress") continue;
    ++events;
    EXPECT_TRUE(payload["total"].is_null());
    EXPECT_GT(payload["got"].get<uint64_t>(), last);
    last = payload["got"].get<uint64_t>();
  }
  EXPECT_GE(events, 2);
  EXPECT_EQ(last, fs::file_size(server.root() + "/" + kPackage));
}

// The package has no whole-request limit: a download that keeps moving
// finishes although it takes longer than the feed's limit.
TEST_F(UpdateInstall, ASlowButMovingDownloadIsNotCutOff) {
  ScopedEnv env("GLIMWADE_HOME", data.c_str());
  Timings t = timings();
  t.update_install_timeout = Ms(1000);
  set_timings(t);
  // Six pieces with 300 ms between them take about 1.8 s, more than the 1 s install limit. No
  // pause reaches the 1 s low-speed window, though, so the download completes.
  server.set_routes({{"/" + kPackage, {{"file", kPackage}, {"chunked", true}, {"pieces", 6}, {"delay", 300}}}});
  auto s = install();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(tree_fingerprint(installed), tree_fingerprint(fresh_app));
}

// Update now pressed twice (Settings closed and opened again while the first
// download runs): the second install answers that one runs, and the folder
// ends whole. Beside that guard, two updaters at once never share their
// temporary names: whatever their order, the folder is the old or the new
// one, byte for byte.
TEST_F(UpdateInstall, TwoInstallsAtOnceLeaveTheFolderWhole) {
  ScopedEnv env("GLIMWADE_HOME", data.c_str());
  // Eight pieces 150 ms apart keep the first download running for about 1.2 s. The second install
  // starts only after the first progress event, so it overlaps the first.
  server.set_routes({{"/" + kPackage, {{"file", kPackage}, {"chunked", true}, {"pieces", 8}, {"delay", 150}}}});
  auto progressed = [&] {
    for (auto& [name, payload] : host.emitted())
      if (name == "update-progress") return true;
    return false;
  };
  Status first;
  std::thread a([&] { first = install(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!progressed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(Ms(5));
  auto second = install();
  a.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An update is already being installed.");
  EXPECT_EQ(tree_fingerprint(installed), tree_fingerprint(fresh_app));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(host.restarts(), 1);

  fs::remove_all(installed);
  make_app_folder(installed, "old");
  ASSERT_EQ(tree_fingerprint(installed), before);
  // This Updater is built directly, outside install_update, so the "already being installed"
  // answer does not stand between the two calls below. Any protection has to come from how the
  // installs name their work.
  update::UpdaterOptions o;
  o.endpoint = server.url("latest.json");
  o.timeout = Ms(20000);
  o.pubkey = app_configuration().updater_pubkey();
  o.current_version = "0.6.3";
  o.ca_file = server.ca_file();
  o.app_folder = installed;
  auto updater = update::Updater::build(o);
  ASSERT_TRUE(updater) << updater.error();
  auto release = updater->check().release;
  ASSERT_TRUE(release);
  // Delays of 0, 100 and 400 ms vary how far the first install has got. At least one of the two
  // must succeed, and the folder must end up as the new build with nothing left beside it.
  for (int delay_ms : {0, 100, 400}) {
    SCOPED_TRACE(delay_ms);
    std::optional<update::UpdateError> e1, e2;
    std::thread one([&] { e1 = updater->download_and_install(*release, [](uint64_t, std::optional<uint64_t>) {}); });
    std::this_thread::sleep_for(Ms(delay_ms));
    e2 = updater->download_and_install(*release, [](uint64_t, std::optional<uint64_t>) {});
    one.join();
    EXPECT_TRUE(!e1 || !e2) << (e1 ? e1->text : "") << " / " << (e2 ? e2->text : "");
    EXPECT_EQ(tree_fingerprint(installed), tree_fingerprint(fresh_app));
    EXPECT_TRUE(leftovers().empty());
  }
}

// The disk fills while the package is unpacked (a small file system that
// takes the download but not the unpacked folder): the answer carries the
// system's text, and the installed folder stays as it was.
TEST_F(UpdateInstall, AFullDiskWhileUnpackingAnswersTheSystemsText) {
  ScopedEnv env("GLIMWADE_HOME", data.c_str());
  const std::string small = root / "small";
  fs::create_directories(small);
  // Mounting needs privileges that a test run may lack, so the case is skipped then. 448k holds
  // the downloaded package but not the unpacked folder.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=448k") != 0)
    GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    // MNT_DETACH detaches the file system even if something inside is still open, so the mount is
    // gone when the test ends.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string app = small + "/GlimWade";
  make_app_folder(app, "old");
  const auto old_print = tree_fingerprint(app);
  auto settings = update::updater_settings();
  settings.app_folder = app;
  update::set_updater_settings(settings);
  auto s = install();
  ASSERT_FALSE(s);
  // The error names the entry that could not be unpacked and ends with the system's own text.
  EXPECT_NE(s.error().find("cannot unpack GlimWade/"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find(": No space left on device"), std::string::npos) << s.error();
  EXPECT_EQ(tree_fingerprint(app), old_print);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(small)) names.push_back(e.path().filename().string());
  // Only the application folder is left: the download and the partly unpacked folder were removed.
  EXPECT_EQ(names, std::vector<std::string>{"GlimWade"});
}

// Each case spoils the feed or the package; the install must answer the
// error and leave the installed folder (and its surroundings) untouched.
TEST_F(UpdateInstall, RefusalsLeaveTheInstalledFolderAsItWas) {
  ScopedEnv env("GLIMWADE_HOME", data.c_str());
  const std::string key = updater_test_secret_key_file();
  TempDir work;
  // The good feed and package are read once here. Every case starts from them again, and
  // routes.json is removed so one case's routes do not carry into the next.
  const std::string good_feed = read_file(server.root() + "/latest.json").value();
  const std::string good_package = read_file(server.root() + "/" + kPackage).value();

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  std::vector<Case> cases = {
      {"package missing", [&] { fs::remove(server.root() + "/" + kPackage); },
       "Download request failed with status: 404"},
      {"flipped byte",
       [&] {
         std::string p = good_package;
         // Flipping the lowest bit of the middle byte changes the package but not the signature
         // listed in the feed.
         p[p.size() / 2] ^= 0x01;
         write_text(server.root() + "/" + kPackage, p);
       },
       "the package does not match it"},
      {"another key",
       [&] {
         const std::string other = work / "other.key";
         // minisign makes a fresh key pair without a password (-W), overwriting any earlier one
         // (-f). The package is signed with the wrong key but with the right trusted comment.
         run_ok("minisign", {"-G", "-W", "-f", "-p", work / "other.pub", "-s", other});
         set_feed_signature(
             minisign_sign(server.root() + "/" + kPackage, other, update::expected_trusted_comment(kNew, kPackage)));
       },
       "it was made with another key"},
      {"trusted comment altered",
       [&] {
         std::string sig =
             minisign_sign(server.root() + "/" + kPackage, key, update::expected_trusted_comment(kNew, kPackage));
         auto at = sig.find("glimwade 0.7.0");
         // "glimwade 0.7.0" is 14 characters long, so the replace swaps exactly that text for the
         // same comment naming 0.7.1.
         sig.replace(at, 14, "glimwade 0.7.1");
         set_feed_signature(sig);
       },
       "its trusted comment does not match it"},
      {"legacy algorithm",
       [&] {
         set_feed_signature(minisign_sign(server.root() + "/" + kPackage, key,
                                          update::expected_trusted_comment(kNew, kPackage), /*legacy=*/true));
       },
       "legacy algorithm"},
      {"older signed package listed under a newer version",
       [&] {
         make_app_folder(work / "old-build", "older");
         // An older package signed with the right key replaces the feed. Only its version is
         // changed back to 0.7.0, so the expected error quotes the trusted comment the package was
         // really signed with.
         make_package(work / "old-build", "0.5.0", server.root(), key, server.url(""));
         auto f = nlohmann::json::parse(read_file(server.root() + "/latest.json").value());
         f["version"] = kNew;
         set_feed(f);
       },
       "not for \"glimwade 0.7.0 linux-x86_64 GlimWade_0.5.0_linux-x86_64.tar.gz\""},
      {"package renamed under another file name",
       [&] {
         // The same bytes under another file name: the trusted comment names kPackage, so the
         // package is refused.
         write_text(server.root() + "/GlimWade_0.7.0_other.tar.gz", good_package);
         auto f = feed();
         f["platforms"]["linux-x86_64"]["url"] = server.url("GlimWade_0.7.0_other.tar.gz");
         set_feed(f);
       },
       "not for"},
      {"entry escaping the folder",
       [&] {
         write_tar_gz(server.root() + "/" + kPackage, {{"GlimWade/glimwade", 'f', "#!/bin/sh\n"},
                                                       {"GlimWade/resources", 'd', ""},
                                                       {"GlimWade/../escape", 'f', "x"}});
         set_feed_signature(
             minisign_sign(server.root() + "/" + kPackage, key, update::expected_trusted_comment(kNew, kPackage)));
       },
       "outside its folder: GlimWade/../escape"},
      {"absolute entry",
       [&] {
         write_tar_gz(server.root() + "/" + kPackage,
                      {{"GlimWade/glimwade", 'f', "#!/bin/sh\n"}, {work / "absolute", 'f', "x"}});
         set_feed_signature(
             minisign_sign(server.root() + "/" + kPackage, key, update::expected_trusted_comment(kNew, kPackage)));
       },
       "outside its folder"},
      {"package over plain http",
       [&] {
         auto f = feed();
         // A plain http package address is refused before any request. Port 9 would answer nothing
         // anyway.
         f["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:9/" + kPackage;
         set_feed(f);
       },
       "not an https address"},
      {"redirect to plain http",
       [&] { server.set_routes({{"/" + kPackage, {{"redirect", "http://127.0.0.1:9/" + kPackage}}}}); },
       "update request to"},
      {"package never answers", [&] { server.set_routes({{"/" + kPackage, {{"hang", true}}}}); },
       "update request to"},
      {"older version in the feed", [&] {
         auto f = feed();
         // 0.6.2 is older than the running 0.6.3, so there is nothing to install.
         f["version"] = "0.6.2";
         set_feed(f);
       },
       "No newer version to install."},
      {"feed answers 404", [&] { fs::remove(server.root() + "/latest.json"); }, "status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(server.root() + "/latest.json", good_feed);
    write_text(server.root() + "/" + kPackage, good_package);
    fs::remove(server.root() + "/routes.json");
    c.spoil();
    auto s = install();
    ASSERT_FALSE(s);
    // Beyond the error text, every refusal must leave the folder's fingerprint unchanged, leave no
    // leftovers, write nothing outside and make no restart.
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    EXPECT_EQ(tree_fingerprint(installed), before);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(root.path() + "/escape"));
    EXPECT_FALSE(fs::exists(work / "absolute"));
    EXPECT_EQ(host.restarts(), 0);
  }
}

TEST_F(UpdateInstall, UpdatesOffOrNoChoiceAnswerTheTextWithoutARequest) {
  for (bool chosen : {false, true}) {
    TempDir d;
    if (chosen) {
      ASSERT_TRUE(save_privacy_choice(d.path(), false, true));
    }
    ScopedEnv env("GLIMWADE_HOME", d.path().c_str());
    auto s = install();
    ASSERT_FALSE(s);
    // Updates switched off in the saved choice, or no choice saved at all, both refuse with the
    // same text. The feed is never requested, as the hit count at the end confirms.
    EXPECT_EQ(s.error(), "Updates are off or this build has no update address.");
    EXPECT_EQ(update::state_json(update::check_for_update(host, read_privacy_choice(d.path()), Ms(1000))).dump(),
              "{\"state\":\"off\"}");
  }
  EXPECT_EQ(server.hits("latest.json"), 0);
}

// Binding to port 0 on loopback lets the kernel pick a free port. Closing the socket at once
// leaves a port where nothing listens, so a connection there is refused.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(UpdateInstall, EveryStateOfACheck) {
  PrivacyChoice on;
  on.chosen = true;
  struct Case {
    std::string name;
    std::function<void(update::UpdaterSettings&)> prepare;
    // Compared as a prefix by rfind at position 0, so a failed state need only match up to the
    // start of its error text.
    std::string expected;  // the compact JSON, or a prefix for failed
  };
  const std::string good_feed = read_file(server.root() + "/latest.json").value();
  std::vector<Case> cases = {
      {"newer version", [](auto&) {}, "{\"state\":\"available\",\"version\":\"0.7.0\",\"notes\":\"Fixes\"}"},
      {"same version",
       [&](auto&) {
         auto f = feed();
         f["version"] = "0.6.3";
         f.erase("notes");
         set_feed(f);
       },
       "{\"state\":\"up_to_date\"}"},
      {"pre-release of the running version is older",
       [&](auto&) {
         auto f = feed();
         // A pre-release of 0.6.3 ranks below 0.6.3 itself, so nothing newer is offered.
         f["version"] = "0.6.3-rc.1";
         set_feed(f);
       },
       "{\"state\":\"up_to_date\"}"},
      {"server never answers", [&](auto&) { server.set_routes({{"/latest.json", {{"hang", true}}}}); },
       "{\"state\":\"offline\"}"},
      {"nothing listening",
       [&](auto& s) { s.feed = "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json"; },
       "{\"state\":\"offline\"}"},
      {"plain http feed", [&](auto& s) { s.feed = "http://127.0.0.1:9/latest.json"; },
       "{\"state\":\"not_configured\"}"},
      {"feed address too long", [&](auto& s) { s.feed = "https://h/" + std::string(503, 'a'); },
       "{\"state\":\"not_configured\"}"},
      {"untrusted certificate", [&](auto& s) { s.ca_file.clear(); }, "{\"state\":\"failed\",\"error\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(server.root() + "/latest.json", good_feed);
    fs::remove(server.root() + "/routes.json");
    auto s = update::updater_settings();
    c.prepare(s);
    update::set_updater_settings(s);
    auto got = update::state_json(update::check_for_update(host, on, timings().update_check_timeout)).dump();
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    // The server's feed and CA are put back after every case, since later cases change only one of
    // them.
    update::UpdaterSettings back = s;
    back.feed = server.url("latest.json");
    back.ca_file = server.ca_file();
    update::set_updater_settings(back);
  }
  // A feed address with white space around it still counts.
  auto s = update::updater_settings();
  s.feed = "  " + server.url("latest.json") + " ";
  update::set_updater_settings(s);
  EXPECT_EQ(update::check_for_update(host, on, timings().update_check_timeout).state, "available");
}

// The install as the command runs it, in a child of this binary under
// strace (UpdateInstall.AKillAtAnyStepLeavesAWholeFolder).
TEST(UpdateInstallChild, DISABLED_Install) {
  // Only the strace test below runs this, through --gtest_also_run_disabled_tests and a filter.
  // Normal runs skip it. All its settings arrive through environment variables.
  update::UpdaterSettings s;
  s.feed = std::getenv("GLIMWADE_TEST_FEED");
  s.ca_file = std::getenv("GLIMWADE_TEST_CA");
  s.app_folder = std::getenv("GLIMWADE_TEST_APP");
  s.pubkey = app_configuration().updater_pubkey();
  update::set_updater_settings(s);
  FakeHost host;
  host.home_dir_ = std::getenv("GLIMWADE_TEST_HOME_DIR");
  auto done = update::install_update(host);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(host.restarts(), 1);
}

bool strace_can_trace() {
  platform::Command c;
  c.program = "strace";
  // strace may be missing, or tracing may be forbidden here. Any failure to start or to trace
  // `true` skips the test that needs it.
  c.args = {"-f", "-qq", "-o", "/dev/null", "true"};
  auto out = platform::output(c);
  return out && out->status.success();
}

// The install is killed at each rename, and at each removal, it makes (the
// k-th call of one system call at a time, until an install runs through):
// right after the kill the application folder is the old or the new one,
// byte for byte. Where the file system cannot exchange two names (renameat2
// answering EINVAL), one moment leaves no folder; what the next install or
// start does (the lock, then recovery) puts a whole one back. Afterwards
// nothing of the install is left beside the folder.
TEST_F(UpdateInstall, AKillAtAnyStepLeavesAWholeFolder) {
  // For each system call name, k rises from 1: the install is killed at the k-th call, until an
  // install gets through without being killed. At most 99 steps are allowed per call. Every round
  // starts from a fresh old folder with no leftovers.
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string after = tree_fingerprint(fresh_app);
  struct Mode {
    const char* name;
    std::vector<std::string> syscalls;  // killed at the k-th call of each in turn
    std::vector<std::string> strace_args;
  };
  const Mode modes[] = {
      {"exchange", {"rename", "renameat2", "unlink", "unlinkat", "rmdir"}, {}},
      {"no exchange", {"rename", "unlink", "unlinkat", "rmdir"}, {"-e", "inject=renameat2:error=EINVAL"}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    int kills = 0, missing = 0;
    std::set<std::string> outcomes;
    for (const auto& call : mode.syscalls) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(call + " #" + std::to_string(k));
        ASSERT_LT(k, 100) << "the install never ran through";
        for (const auto& name : leftovers()) fs::remove_all(root / name);
        fs::remove_all(installed);
        make_app_folder(installed, "old");
        platform::Command c;
        c.program = "strace";
        c.args = {"-f", "-qq", "-o", "/dev/null"};
        c.args.insert(c.args.end(), mode.strace_args.begin(), mode.strace_args.end());
        // -f follows every thread and child, and -o /dev/null throws the trace away. This test
        // binary itself, found through /proc/self/exe, is the traced program.
        c.args.insert(c.args.end(), {"-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(k),
                                     fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=UpdateInstallChild.DISABLED_Install"});
        c.env_set = {{"GLIMWADE_HOME", data}, {"GLIMWADE_TEST_FEED", server.url("latest.json")},
                     {"GLIMWADE_TEST_CA", server.ca_file()}, {"GLIMWADE_TEST_APP", installed},
                     {"GLIMWADE_TEST_HOME_DIR", *host.home_dir_}};
        auto out = platform::output(c);
        ASSERT_TRUE(out) << out.error();
        if (out->status.success()) {
          EXPECT_EQ(tree_fingerprint(installed), after);
          EXPECT_TRUE(leftovers().empty());
          break;
        }
        ASSERT_EQ(out->status.signal, SIGKILL) << platform::describe_exit(out->status) << out->stdout_text
                                               << out->stderr_text;
        ++kills;
        // Right after a kill, the folder is either whole (old or new) or missing. A missing folder
        // is counted, since only the no-exchange mode may produce one.
        if (fs::exists(installed)) {
          const auto print = tree_fingerprint(installed);
          EXPECT_TRUE(print == before || print == after) << print;
        } else {
          ++missing;
        }
        {
          // The lock is taken first, as the next install or start would take it, and is held only
          // for the recovery. It is released before the checks below.
          auto lock = update::SwapLock::take(installed);
          ASSERT_TRUE(lock) << lock.error();
          auto recovered = update::recover_app_folder(installed);
          ASSERT_TRUE(recovered) << recovered.error();
        }
        ASSERT_TRUE(fs::exists(installed));
        const auto print = tree_fingerprint(installed);
        EXPECT_TRUE(print == before || print == after) << print;
        outcomes.insert(print == before ? "old" : "new");
        EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
      }
    }
    // Across one mode there must be at least four kills, and recovery must have produced both the
    // old and the new folder at some point.
    EXPECT_GE(kills, 4);
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
    // Only the two renames without the exchange leave a moment without a folder.
    EXPECT_EQ(missing > 0, std::string(mode.name) == "no exchange") << missing;
  }
}

// The application's start, before it loads anything of its folder, puts
// right what an interrupted install left beside it, unless an install (of
// another process) holds the folder's lock.
TEST(UpdateStart, TheStartRemovesWhatAnInterruptedInstallLeft) {
  TempDir root;
  const std::string app = root / "GlimWade";
  fs::create_directories(app);
  fs::copy_file(glimwade_exe(), app + "/glimwade");
  const auto app_print = tree_fingerprint(app);
  // Three folders and a download file named as an interrupted install would leave them beside the
  // application folder.
  const std::vector<std::string> left = {".GlimWade.new-9-1", ".GlimWade.unpacking-9-1", ".GlimWade.removing-9-1"};
  for (const auto& name : left) make_app_folder(root / name, "old");
  write_text(root / ".GlimWade.download-9-1", "package");
  auto start = [&] {
    platform::Command cmd;
    cmd.program = app + "/glimwade";
    // With no display variables and a bus address where nothing listens, the program fails after
    // its early cleanup instead of opening a window.
    cmd.env_remove = {"WAYLAND_DISPLAY", "DISPLAY", "GDK_BACKEND"};
    cmd.env_set["HOME"] = root.path();
    cmd.env_set["XDG_RUNTIME_DIR"] = root.path();
    cmd.env_set["GLIMWADE_HOME"] = root / "gw";
    cmd.env_set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-bus");
    auto out = platform::output(cmd);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->status.success());  // no module beside it, no display
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    // While the lock is held, the start must leave all five entries alone.
    auto lock = update::SwapLock::take(app);
    ASSERT_TRUE(lock) << lock.error();
    start();
    EXPECT_EQ(names().size(), 5u);
  }
  // Once the lock is released, the start removes all four leftovers and leaves the application
  // folder unchanged.
  start();
  EXPECT_EQ(names(), std::vector<std::string>{"GlimWade"});
  EXPECT_EQ(tree_fingerprint(app), app_print);
}

// What the feed answers decides between "nothing is published" and a failed
// check: only a missing feed (404) or a release document without a package
// for this platform publishes nothing. A server error, or a body that is no
// release document, is a failed check with its reason, and the check at
// start reports it as failed.
TEST_F(UpdateInstall, OnlyAMissingReleaseIsNotPublished) {
  PrivacyChoice on;
  on.chosen = true;
  on.updates = true;
  // The feed is edited and served with status 200, so only the body's content differs from a good
  // answer.
  auto with_feed = [&](const std::function<void(nlohmann::json&)>& edit) {
    auto f = feed();
    edit(f);
    return nlohmann::json{{"status", 200}, {"body", f.dump()}};
  };
  struct Case {
    std::string name;
    nlohmann::json route;  // the answer to /latest.json
    std::string state;
    std::string error;     // a part of the failure's text
  };
  // (1<<20)+1 is 1048577 spaces, one byte over a 1 MiB body. The feed version "0.7" is refused as
  // not a valid version.
  const std::vector<Case> cases = {
      {"no feed", {{"status", 404}, {"body", "not found"}}, "not_published", ""},
      {"no package for this platform",
       with_feed([](auto& f) {
         f["platforms"].erase("linux-x86_64");
         f["platforms"]["darwin-aarch64"] = {{"url", "https://x/y"}, {"signature", "eA=="}};
       }),
       "not_published", ""},
      {"no package at all", with_feed([](auto& f) { f["platforms"] = nlohmann::json::object(); }), "not_published",
       ""},
      {"server error", {{"status", 500}, {"body", "{}"}}, "failed", "answered with status 500"},
      {"unavailable", {{"status", 503}, {"body", "try later"}}, "failed", "answered with status 503"},
      {"forbidden", {{"status", 403}, {"body", "no"}}, "failed", "answered with status 403"},
      {"an HTML page", {{"status", 200}, {"body", "<html>sign in to the hotel network</html>"}}, "failed",
       "not a JSON object"},
      {"empty body", {{"status", 200}, {"body", ""}}, "failed", "not a JSON object"},
      {"JSON but no release", {{"status", 200}, {"body", "{\"hello\":1}"}}, "failed", "no valid version"},
      {"over the size limit", {{"status", 200}, {"body", std::string((1 << 20) + 1, ' ')}}, "failed", "too large"},
      {"version does not parse", with_feed([](auto& f) { f["version"] = "0.7"; }), "failed", "no valid version"},
      {"version not a text", with_feed([](auto& f) { f["version"] = 7; }), "failed", "no valid version"},
      {"entry without a signature",
       with_feed([](auto& f) { f["platforms"]["linux-x86_64"].erase("signature"); }), "failed", "no signature"},
      {"a newer release", with_feed([](auto&) {}), "available", ""},
      {"nothing newer", with_feed([](auto& f) { f["version"] = "0.6.3"; }), "up_to_date", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_routes({{"/latest.json", c.route}});
    const auto state = update::check_for_update(host, on, timings().update_check_timeout);
    EXPECT_EQ(state.state, c.state);
    if (c.state == "failed") {
      EXPECT_NE(state.error.find(c.error), std::string::npos) << state.error;
      EXPECT_EQ(update::state_json(state).dump().rfind("{\"state\":\"failed\",\"error\":", 0), 0u);
    }
    // The install answers the same reason instead of "No newer version to install.".
    if (c.state == "failed") {
      ScopedEnv env("GLIMWADE_HOME", data.c_str());
      auto s = install();
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    }
  }

  // The check at start says failed, not not_published, for a broken feed.
  server.set_routes({{"/latest.json", {{"status", 500}, {"body", "{}"}}}});
  StderrLines err;
  // The check at start writes one line to standard error. For a broken feed it records no version
  // in the day file.
  update::startup_update_check(host, on, data, 20000);
  EXPECT_EQ(err.lines(), std::vector<std::string>{"update check at start: failed"});
  EXPECT_EQ(update::read_day_file(data).version, "");
}

}  // namespace
