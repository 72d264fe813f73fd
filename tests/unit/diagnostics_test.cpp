#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/diagnostics.h"
#include "engine/launch.h"
#include "capture.h"
#include "fake_host.h"
#include "test_env.h"
#include "util/files.h"
#include "util/log.h"
#include "util/timings.h"

using namespace glimwade;
using glimwade::test::ScopedTimings;
using glimwade::test::StderrLines;
using glimwade::test::FakeHost;
using glimwade::test::ScopedEnv;
using glimwade::test::TempDir;

namespace {

const std::string kKey = "3f9a0c7e1b2d4f6a8c0e2b4d6f8a1c3e5b7d9f0a2c4e6b8d0f1a3c5e7b9d2f4a";

}  // namespace

TEST(MaskText, MasksSecretsSitesAndSiteFolders) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Values after sensitive keys and the keywords bearer and basic.
      {"Authorization: Bearer abc.def-123", "Authorization: Bearer <secret>"},
      {"authorization: BASIC dXNlcjpwdw==", "authorization: BASIC <secret>"},
      {"password = hunter2 next", "password = <secret> next"},
      {"--token abc123 --verbose", "--token <secret> --verbose"},
      {"password:\nhunter2", "password:\nhunter2"},
      {"api_key=abc", "api_key=<secret>"},
      {"api_key=", "api_key="},
      {"path=/usr/lib/app", "path=/usr/lib/app"},
      {"set-cookie: sid=1", "set-cookie: <secret>"},
      {"X-Api-Key: zzz", "X-Api-Key: <secret>"},
      {"{\"password\": \"x y\"}", "{\"password\": \"<secret> y\"}"},
      {"client_secret=s3&user=bob", "client_secret=<secret>&user=bob"},
      {"Bearer <secret>", "Bearer <secret>"},
      {"Authorization: Bearer Basic tok", "Authorization: Bearer Basic <secret>"},
      // Loopback addresses stay, their secret values do not.
      {"http://127.0.0.1:4000/api?token=abc&x=1", "http://127.0.0.1:4000/api?token=<secret>&x=1"},
      {"see http://localhost:4000/ now", "see http://localhost:4000/ now"},
      // ... and neither do user names and passwords inside any address.
      {"http://user:pw@127.0.0.1:5/", "http://<secret>@127.0.0.1:5/"},
      {"url=http://alice@localhost:3000/x", "url=http://<secret>@localhost:3000/x"},
      {"https://user:pw@example.com/", "<site address>"},
      // Site addresses.
      {"fetch https://example.com/a/b?q=1#h done", "fetch <site address> done"},
      {"http://10.0.0.5:8080/", "<site address>"},
      {"www.Example.org", "<site address>"},
      {"WWW.x", "<site address>"},
      {"www.", "www."},
      {"8.8.8.8", "<site address>"},
      {"127.0.0.1 localhost:4000 0.0.0.0", "127.0.0.1 localhost:4000 0.0.0.0"},
      {"docs.example.com", "<site address>"},
      {"bob@mail.example.ch:25", "<site address>"},
      {"docs.Example.com app.json index.html 0.6.3 v1.2", "docs.Example.com app.json index.html 0.6.3 v1.2"},
      {"shop.example.co1", "shop.example.co1"},
      {"wwwé.example", "wwwé.example"},
      {"abcé.example.com", "abcé.example.com"},
      // Site folder names in paths.
      {"~/.glimwade/sites/acme-shop/index.html", "~/.glimwade/sites/<site>/index.html"},
      {"~/.glimwade/sites//x", "~/.glimwade/sites//x"},
      {"/data/captures/a/kits/b/vors/c/x.png", "/data/captures/<site>/kits/<site>/vors/<site>/x.png"},
      {"C:\\Users\\me\\sites\\shop\\a.txt", "C:\\Users\\me\\sites\\<site>\\a.txt"},
      {"/srv/example.org/www", "/srv/<site address>/www"},
      {"example.org/pricing", "<site address>"},
      // Vendor tokens: 16 token characters after the prefix, at a word start.
      {"ghp_abcdefghijklmnop", "<secret>"},
      {"ghp_abcdefghijklmno", "ghp_abcdefghijklmno"},
      {"xghp_abcdefghijklmnop", "xghp_abcdefghijklmnop"},
      {"_ghp_abcdefghijklmnop", "_ghp_abcdefghijklmnop"},
      {"id=ghp_abcdefghijklmnop", "id=<secret>"},
      {"x:AKIAABCDEFGHIJKLMNOP.", "x:<secret>."},
      {"sk-proj-abcdefghijklmnop-tail", "<secret>"},
      {"github_pat_11ABCDEFG0123456789", "<secret>"},
      {"glpat-abcdefghijklmnopqr", "<secret>"},
      {"xoxb-1234567890123456", "<secret>"},
      {"AIzaSyA1234567890abcdef", "<secret>"},
      {"hf_abcdefghijklmnopqr", "<secret>"},
      {"sk-ant-api03-abcdefghijklmnop", "<secret>"},
      {"ghs_abcdefghijklmnop/ghr_abcdefghijklmnop", "<secret>/<secret>"},
      // Text that stays as it is.
      {"GlimWade diagnostic info\nVersion: 0.6.3\nEngine: running on 127.0.0.1:4567\n",
       "GlimWade diagnostic info\nVersion: 0.6.3\nEngine: running on 127.0.0.1:4567\n"},
      {"username=bob keyboard: qwerty monkey=banana token_ = x",
       "username=bob keyboard: qwerty monkey=banana token_ = x"},
      {"(a) [b] {c}, 'd'; |e| `f`", "(a) [b] {c}, 'd'; |e| `f`"},
      {"  \t\n", "  \t\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_text(c.in), c.out) << c.in;
}

TEST(MaskText, PreviousTokenCarriesAcrossLinesButThePendingFlagDoesNot) {
  // The "=" on the next line still looks back at the key before the line end.
  EXPECT_EQ(mask_text("password\n= value"), "password\n= <secret>");
  EXPECT_EQ(mask_text("token:\n\nvalue"), "token:\n\nvalue");
  EXPECT_EQ(mask_text("token: \t value"), "token: \t <secret>");
}

TEST(MaskKeys, SensitiveKeysLocalHostsAndSiteWords) {
  for (const char* key : {"api_key", "X-Api-Key", "accessToken", "client_secret", "--password", "set-cookie",
                          "PAT", "githubAuthToken", "aws.secretKey", "openaiApiKey", "credentials"})
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  for (const char* key : {"username", "keyboard", "monkey", "user", "token_", "", "path", "tokens"})
    EXPECT_FALSE(is_sensitive_key(key)) << key;

  for (const char* host : {"localhost", "LocalHost:80", "127.9.9.9:1", "[::1]:4000", "[[::1]", "0.0.0.0:80"})
    EXPECT_TRUE(is_local_host(host)) << host;
  for (const char* host : {"example.com", "128.0.0.1", "[::2]", "::1", "localhost.example.com", ""})
    EXPECT_FALSE(is_local_host(host)) << host;

  for (const char* word : {"example.com", "a.b.example.museum", "user@example.org/x", "192.168.1.1:80",
                           "example.com.", "my-site.dev?x"})
    EXPECT_TRUE(looks_like_site_address(word)) << word;
  for (const char* word : {"example", "Example.com", "app.json", "x.node", "1.2.3", "1.2.3.4444", "a..com",
                           "example.c", "example.abcdefghijklmnopqrstuvwxy", "under_score.com", "localhost.",
                           "127.0.0.1", "éxample.com"})
    EXPECT_FALSE(looks_like_site_address(word)) << word;
}

TEST(MaskSecrets, HomeFolderAndPersonKey) {
  struct Case {
    std::string in;
    std::optional<std::string> home;
    std::string out;
  } cases[] = {
      {"/home/me/logs/engine.log", "/home/me", "~/logs/engine.log"},
      {"at /home/me\nnext", "/home/me/", "at ~\nnext"},
      {"/home/meg/x /home/me.1 /home/me_2 /home/me-x", "/home/me",
       "/home/meg/x /home/me.1 /home/me_2 /home/me-x"},
      {"/home/me/a:/home/me/b", "/home/me", "~/a:~/b"},
      {"/x/y", "/", "/x/y"},
      {"/x/y", "//", "/x/y"},
      {"/home/me/sites/shop/x", std::nullopt, "/home/me/sites/<site>/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in, c.home, std::nullopt), c.out) << c.in;

  // The person key never shows, wherever it stands.
  std::string line = "key " + kKey + " in /api?pk=" + kKey + "&x=1 and x" + kKey + "y";
  std::string masked = mask_secrets(line, "/home/me", kKey);
  EXPECT_EQ(masked.find(kKey), std::string::npos) << masked;
  EXPECT_EQ(masked, "key <secret> in /api?pk=<secret>&x=1 and x<secret>y");
  EXPECT_EQ(mask_secrets("nothing", "/home/me", std::string()), "nothing");
}

// ---- The report --------------------------------------------------------------------

TEST(DiagnosticText, ReportFromTheApplicationsValues) {
  TempDir tmp;
  FakeHost host(tmp.path());
  host.home_dir_ = tmp / "home";
  ScopedEnv glimwade_home("GLIMWADE_HOME", (tmp / "data").c_str());
  ScopedEnv config_home("GLIMWADE_DESKTOP_CONFIG_HOME", nullptr);
  ASSERT_TRUE(create_dir_all(tmp / "data").ok());
  ASSERT_TRUE(create_dir_all(tmp / "logs").ok());
  glimwade::test::write_text(tmp / "data/privacy.json", R"({"v":1,"chosen":true,"updates":false,"usage":true})");
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\n";
  log += "reading " + tmp.path() + "/home/.glimwade/sites/acme/x.html with token=abc\r\n";
  log += "GET https://acme.example.com/ 200\n";
  glimwade::test::write_text(tmp / "logs/engine.log", log);

  std::string text = diagnostic_text(host);
  std::string expected_tail;
  for (int i = 8; i <= 25; ++i) expected_tail += "line " + std::to_string(i) + "\n";
  expected_tail += "reading ~/.glimwade/sites/<site>/x.html with token=<secret>\nGET <site address> 200";
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#else
  const std::string arch = text.substr(text.find("System: linux ") + 14, text.find('\n', text.find("System:")) -
                                                                            text.find("System: linux ") - 14);
#endif
  EXPECT_EQ(text, "GlimWade diagnostic info\nVersion: 0.6.3\nSystem: linux " + arch +
                      "\nEngine: not running\nUpdate feed: yes\nCheck for updates: off\nShare usage data: on\n\n"
                      "Engine log, last 20 lines:\n" +
                      expected_tail + "\n");
}

TEST(DiagnosticText, MissingValuesHaveFixedReplacements) {
  TempDir tmp;
  FakeHost host(tmp.path());
  ScopedEnv config_home("GLIMWADE_DESKTOP_CONFIG_HOME", nullptr);
  ScopedEnv glimwade_home("GLIMWADE_HOME", (tmp / "nodata").c_str());
  struct Case {
    const char* what;
    std::optional<std::string> log;  // none: no log file
    std::optional<std::string> log_dir;
  } cases[] = {
      {"no log file", std::nullopt, tmp / "logs"},
      {"white space only", std::string(" \n\t\n"), tmp / "logs"},
      {"not UTF-8", std::string("bad \xFF byte\n"), tmp / "logs"},
      {"no log folder", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    host.log_dir_ = c.log_dir;
    ::unlink((tmp / "logs/engine.log").c_str());
    if (c.log) {
      ASSERT_TRUE(create_dir_all(tmp / "logs").ok());
      glimwade::test::write_text(tmp / "logs/engine.log", *c.log);
    }
    std::string text = diagnostic_text(host);
    EXPECT_NE(text.find("\nEngine: not running\n"), std::string::npos) << c.what;
    // No privacy.json: both switches on.
    EXPECT_NE(text.find("\nCheck for updates: on\nShare usage data: on\n"), std::string::npos) << c.what;
    EXPECT_TRUE(text.ends_with("\n\nEngine log, last 20 lines:\n(empty)\n")) << c.what << ": " << text;
  }
}

// ---- Copying ------------------------------------------------------------------------

TEST(CopyDiagnostics, CommandPutsTheTextOnTheClipboard) {
  TempDir tmp;
  FakeHost host(tmp.path());
  ScopedEnv glimwade_home("GLIMWADE_HOME", (tmp / "data").c_str());
  auto answer = copy_diagnostics(host);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  auto clips = host.clipboard_history();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(clips[0].starts_with("GlimWade diagnostic info\nVersion: 0.6.3\n")) << clips[0];

  host.fail_clipboard = true;
  auto failed = copy_diagnostics(host);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "clipboard: clipboard unavailable");
}

TEST(CopyDiagnostics, MenuRoadShowsCopiedForAWhile) {
  Timings t;
  t.diagnostics_copied_display = Ms(300);
  ScopedTimings scoped(t);
  FakeHost host;
  ASSERT_TRUE(host.menu()
                  .set_menu_bar({platform::MenuNode::Submenu(
                      "help", "Help", {platform::MenuNode::Item("help.diagnostics", "Copy Diagnostic Info")})})
                  .ok());
  auto& menu = static_cast<glimwade::test::FakeMenuHost&>(host.menu());
  auto item_text = [&] {
    std::lock_guard<std::mutex> l(menu.mutex());
    return menu.node("help.diagnostics")->text;
  };

  StderrLines err;
  auto start = std::chrono::steady_clock::now();
  std::thread worker(copy_diagnostics_from_menu, std::ref(host), std::string("the text"));
  // "Copied" shows while the worker sleeps.
  std::string seen;
  while (std::chrono::steady_clock::now() - start < Ms(250) && seen != "Copied") {
    seen = item_text();
    std::this_thread::sleep_for(Ms(5));
  }
  EXPECT_EQ(seen, "Copied");
  worker.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(300));
  EXPECT_EQ(item_text(), "Copy Diagnostic Info");
  EXPECT_EQ(host.clipboard_history(), std::vector<std::string>{"the text"});
  EXPECT_TRUE(err.lines().empty());

  // A failed copy leaves the item alone and writes one line.
  host.fail_clipboard = true;
  copy_diagnostics_from_menu(host, "again");
  EXPECT_EQ(item_text(), "Copy Diagnostic Info");
  EXPECT_EQ(err.lines(), std::vector<std::string>{"copy diagnostic info: clipboard: clipboard unavailable"});
}

TEST(CopyDiagnostics, MenuRoadWithoutTheItemStillCopies) {
  Timings t;
  t.diagnostics_copied_display = Ms(1);
  ScopedTimings scoped(t);
  FakeHost host;
  copy_diagnostics_from_menu(host, "text");
  EXPECT_EQ(host.clipboard_history(), std::vector<std::string>{"text"});
  EXPECT_FALSE(host.menu().find_item("help.diagnostics"));
}

TEST(DiagnosticsMasking, EveryKeyOfTheRunInAnyLetterCase) {
  const std::string first(64, 'a'), second = std::string(32, 'b') + std::string(32, 'c');
  const std::string text = "old " + first + " upper " + std::string(64, 'A') + " mixed " + std::string(32, 'B') +
                           std::string(32, 'c') + " other " + std::string(64, 'd') + "\n";
  auto masked = glimwade::mask_secrets(text, std::nullopt, std::vector<std::string>{first, second});
  EXPECT_EQ(masked.find(first), std::string::npos) << masked;
  EXPECT_EQ(masked.find(std::string(64, 'A')), std::string::npos) << masked;
  EXPECT_EQ(masked.find(std::string(32, 'B')), std::string::npos) << masked;
  EXPECT_NE(masked.find("old <secret> upper <secret> mixed <secret>"), std::string::npos) << masked;
}

TEST(DiagnosticsMasking, KeysHandedOutEarlierInTheRunAreRemembered) {
  auto a = glimwade::new_person_key();
  auto b = glimwade::new_person_key();
  ASSERT_TRUE(a.ok() && b.ok());
  auto keys = glimwade::person_keys_of_this_run();
  EXPECT_NE(std::find(keys.begin(), keys.end(), *a), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), *b), keys.end());
}

TEST(DiagnosticsMasking, WithoutTheKeyTheTextKeepsIt) {
  // The masking above is the keys' doing: the general rules leave such a word.
  const std::string word = std::string(32, 'B') + std::string(32, 'c');
  EXPECT_NE(glimwade::mask_secrets("mixed " + word + "\n", std::nullopt, std::vector<std::string>{}).find(word),
            std::string::npos);
}
