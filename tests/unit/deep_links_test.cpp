// Deep links, the links waiting for the engine page, and second launches.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/app_state.h"
#include "fake_host.h"
#include "links/deep_links.h"
#include "loopback_server.h"
#include "platform/launch_links.h"
#include "platform/url.h"
#include "test_env.h"
#include "util/log.h"
#include "shell/window_state.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::LoopbackServer;
using glimwade::test::TempDir;

namespace {

// Drives deep-link handling against a FakeHost: each link is parsed and checked, then run at once
// as a script in the main window, posted to the engine over loopback HTTP, or parked in the
// pending_links slots until deliver_pending_links finds the engine's own page shown. The helpers
// rebuild the exact script text expected, set_engine installs or clears the engine record, and the
// Links fixture empties the pending slots and captures stderr before each test, since both are
// shared across tests. Loopback servers stand in for the engine wherever requests are checked.
// kAddNone is the add-flow script with no address, retrying every 200 ms up to 50 times until
// window.glimwade.shell exists.
const std::string kAddNone =
    "(function(){var n=0;(function go(){var s=window.glimwade&&window.glimwade.shell;if(s){s.open({kind:'add'});"
    "return;}if(++n<50)setTimeout(go,200);})();})()";

// Places url between double quotes as given, so callers pass text that is already escaped, e.g. a
// backslash doubled as in the Scripts test.
std::string add_script_for(const std::string& url) {
  return "(function(){var n=0;(function go(){var s=window.glimwade&&window.glimwade.shell;if(s){s.open({kind:'add',"
         "url:\"" +
         url + "\"});return;}if(++n<50)setTimeout(go,200);})();})()";
}

// The same retry loop, but it waits for window.GW.team.takeJoin; the code is inserted as given,
// and join_link_script's output is compared against this raw text.
std::string join_script_for(const std::string& code) {
  return "(function(){var n=0;(function go(){var t=window.GW&&window.GW.team;if(t&&t.takeJoin){t.takeJoin(\"" + code +
         "\");return;}if(++n<50)setTimeout(go,200);})();})()";
}

// Hands the host a fresh AppState, then empties the engine slot for nullopt or fills it with a
// record that holds only the port.
void set_engine(FakeHost& host, std::optional<uint16_t> port) {
  host.manage_state(std::make_shared<AppState>());
  auto state = host.state<AppState>();
  auto g = state->engine.lock();
  if (!port) {
    g->reset();
    return;
  }
  EngineProcess engine;
  engine.port = *port;
  engine.disown();  // no child behind this record
  g->emplace(std::move(engine));
}

// Content-Length 2 matches the body "{}".
std::string reply_200() { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"; }

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    // pending_links() is shared by all tests, so leftover add, join and pack requests are taken
    // and dropped first.
    auto& p = pending_links();
    p.take_add();
    p.take_join();
    p.take_pack();
    // Each stderr line is stored under m, and stderr_lines copies under the same lock, so checks
    // read a stable snapshot.
    set_stderr_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(m);
      lines.push_back(line);
    });
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = platform::WindowUrl::App("index.html");
    // Each test starts with a main window on the app's own page, which is not the engine page.
    ASSERT_TRUE(host.create_window(spec).ok());
  }
  // Clears the sink so it no longer refers to this fixture after it is destroyed.
  void TearDown() override { set_stderr_sink(nullptr); }

  void show(const std::string& url) {
    host.with_window("main", [&](test::FakeWindow& w) { w.url = url; });
  }
  std::vector<std::string> scripts() { return host.window("main").scripts; }
  std::vector<std::string> stderr_lines() {
    std::lock_guard<std::mutex> l(m);
    return lines;
  }
  void links(const std::vector<std::string>& urls) { handle_deep_links(host, test::parse_urls(urls)); }

  FakeHost host;
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace

// Each case's input is normalized to its expected output or refused with nullopt.
TEST(WebLink, NormalizeTable) {
  const std::string long_path(2048 - std::string("https://a.example/").size(), 'p');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  https://Example.COM:443/a?b#c \n", "https://example.com/a?b#c"},
      {"\xC2\xA0http://x.example:80\xE3\x80\x80", "http://x.example/"},
      {"http://x.example:8080/p", "http://x.example:8080/p"},
      {"https://a.example/" + long_path, "https://a.example/" + long_path},  // 2048 bytes
      {"https://a.example/" + long_path + "p", std::nullopt},               // 2049 bytes
      {"   https://a.example/" + long_path + "   ", "https://a.example/" + long_path},
      {"ftp://a.example/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://", std::nullopt},
      {"http://[::1]:3000/", "http://[::1]:3000/"},
      {"HTTPS://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://a.example/\xFF", std::nullopt},
      {"", std::nullopt},
  };
  // Whitespace and the non-ASCII bytes around a link are trimmed, scheme and host lowercased,
  // ports 443 and 80 dropped, an empty path becomes "/" and a non-ASCII host its ASCII form; other
  // schemes, relative text, an empty host and invalid bytes give nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_web_link(c.in), c.out) << c.in;
    // What the rule answers passes it again unchanged as a parsed link.
    if (!c.out) continue;
    auto url = platform::parse_url(*c.out);
    ASSERT_TRUE(url) << *c.out;
    EXPECT_EQ(normalize_web_link(*url), c.out) << c.in;
  }
}

TEST(WebLink, SchemeLinksAndValidators) {
  const std::string code16(16, 'A'), code64(64, 'z');
  using K = SchemeLink::Kind;
  struct Case {
    std::string url;
    std::optional<K> kind;
    std::string value;
  } cases[] = {
      {"glimwade://join/" + code16, K::Join, code16},
      {"glimwade://join/" + code64, K::Join, code64},
      {"glimwade://join/" + std::string(15, 'a'), std::nullopt, ""},
      {"glimwade://join/" + std::string(65, 'a'), std::nullopt, ""},
      {"glimwade://join/abc_def-GHI012345", K::Join, "abc_def-GHI012345"},
      {"glimwade://join/abcdefghijklmno.p", std::nullopt, ""},
      {"glimwade://join/abcdefghijklmnop?x", std::nullopt, ""},
      {"GlimWade://join/" + code16, K::Join, code16},
      {"glimwade://pack/add/ab/cd", K::Pack, "ab/cd"},
      {"glimwade://pack/add/0wner-1/s1ug", K::Pack, "0wner-1/s1ug"},
      {"glimwade://pack/add/Ab/cd", std::nullopt, ""},
      {"glimwade://pack/add/a/cd", std::nullopt, ""},
      {"glimwade://pack/add/ab/" + std::string(40, 'c'), std::nullopt, ""},
      {"glimwade://pack/add/ab/" + std::string(39, 'c'), K::Pack, "ab/" + std::string(39, 'c')},
      {"glimwade://pack/add/-ab/cd", std::nullopt, ""},
      {"glimwade://pack/add/ab/cd/ef", std::nullopt, ""},
      {"glimwade://pack/add/abcd", std::nullopt, ""},
      {"glimwade://signin/done", K::SignIn, ""},
      {"glimwade://signin/done/", std::nullopt, ""},
      {"glimwade://signin/done?x=1", std::nullopt, ""},
      {"glimwadex://signin/done", std::nullopt, ""},
      {"glim://signin/done", std::nullopt, ""},
      {"https://join/" + code16, std::nullopt, ""},
  };
  // From the table: join codes are 16 to 64 letters, digits, '_' or '-'; pack ids are two segments
  // of lowercase letters, digits and '-' not starting with '-', owner at least 2 long, slug at
  // most 39; signin/done matches only exactly; the scheme ignores case but must match whole.
  for (const auto& c : cases) {
    auto url = platform::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    auto link = parse_scheme_link(*url);
    ASSERT_EQ(link.has_value(), c.kind.has_value()) << c.url;
    if (!link) continue;
    EXPECT_EQ(link->kind, *c.kind) << c.url;
    EXPECT_EQ(link->value, c.value) << c.url;
  }
  // The whole text of a pack link may be 99 bytes long.
  std::string pack99 = "glimwade://pack/add/" + std::string(39, 'a') + "/" + std::string(39, 'b');
  // The 20-byte prefix plus 39 + 1 + 39 makes 99.
  ASSERT_EQ(pack99.size(), 99u);
  EXPECT_TRUE(parse_scheme_link(test::parse_urls({pack99})[0]));
}

TEST(WebLink, Scripts) {
  EXPECT_EQ(shell_open_add_script(std::nullopt), kAddNone);
  EXPECT_EQ(shell_open_add_script(normalize_web_link("https://a.example/x")), add_script_for("https://a.example/x"));
  // An address the rule refuses opens the add flow without it.
  EXPECT_EQ(shell_open_add_script(normalize_web_link("ftp://a.example/")), kAddNone);
  // A backslash (kept in a query) and a quote (kept in a fragment) cannot
  // leave the string literal.
  EXPECT_EQ(shell_open_add_script(normalize_web_link("https://a.example/?q=\\#'x")),
            add_script_for("https://a.example/?q=\\\\#'x"));
  // Join codes go in without escaping; the second call expects a code holding quotes and
  // parentheses as raw text.
  EXPECT_EQ(join_link_script("abcdefghijklmnop"), join_script_for("abcdefghijklmnop"));
  EXPECT_EQ(join_link_script("x');alert(1);('"), join_script_for("x');alert(1);('"));
  // The pack body is JSON with the id as its only member.
  EXPECT_EQ(pack_link_body("ab/cd"), "{\"id\":\"ab/cd\"}");
}

TEST(WebLink, LaunchArgumentsBecomeUrls) {
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> urls;
  } cases[] = {
      {{"glimwade://join/abcdefghijklmnop", "https://a.example/"},
       "/home/u",
       {"glimwade://join/abcdefghijklmnop", "https://a.example/"}},
      {{"page.html", "./sub/a b.url", "/abs/x%y.webloc"},
       "/home/u",
       {"file:///home/u/page.html", "file:///home/u/./sub/a%20b.url", "file:///abs/x%25y.webloc"}},
      {{"file:///tmp/a.html"}, "/", {"file:///tmp/a.html"}},
      {{"page.html"}, "/", {"file:///page.html"}},
      {{"", "rel.html"}, "", {}},
      {{"http://[bad/"}, "/home/u", {}},
      {{}, "/home/u", {}},
  };
  // Relative arguments join cwd with spaces and '%' percent-encoded and "./" kept; with an empty
  // cwd, relative and empty arguments are dropped, and so is text that does not parse.
  auto hrefs = [](const std::vector<platform::Url>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls) out.push_back(u.href());
    return out;
  };
  // Each link is the URL its text parses to.
  for (const auto& c : cases)
    EXPECT_EQ(hrefs(platform::launch_args_to_urls(c.args, c.cwd)), hrefs(test::parse_urls(c.urls))) << c.cwd;

  // Every produced file URL leads back to the absolute path.
  auto urls = platform::launch_args_to_urls({"dir/#odd?.html"}, "/w d");
  ASSERT_EQ(urls.size(), 1u);
  // '#' and '?' are encoded in the URL, since unencoded they would end the path there.
  EXPECT_EQ(platform::file_url_to_path(urls[0]), "/w d/dir/#odd?.html");
}

TEST(WebLink, PendingLinksReplaceAndPoison) {
  PendingLinks p;
  // Each put returns true while the slot accepts, and the slot keeps only the newest request.
  EXPECT_TRUE(p.put_add({std::string("https://one.example/")}));
  EXPECT_TRUE(p.put_add({std::nullopt}));
  auto add = p.take_add();
  ASSERT_TRUE(add);
  EXPECT_FALSE(add->address);  // the newer request replaced the older one
  EXPECT_FALSE(p.take_add());
  EXPECT_TRUE(p.put_join("a"));
  EXPECT_TRUE(p.put_join("b"));
  EXPECT_EQ(p.take_join(), "b");
  EXPECT_TRUE(p.put_pack("ab/cd"));
  // poison blocks the pack slot: take yields nothing and put fails, but lock still reads the
  // stored id.
  p.pack.poison();
  EXPECT_FALSE(p.take_pack());  // skipped, and it keeps its content
  EXPECT_FALSE(p.put_pack("ef/gh"));
  EXPECT_EQ(**p.pack.lock(), "ab/cd");
}

TEST_F(Links, AddLinkGoesStraightToTheEnginePage) {
  set_engine(host, 4567);
  show("http://127.0.0.1:4567/");
  host.with_window("main", [](test::FakeWindow& w) {
    w.visible = false;
    w.minimized = true;
  });
  // The show counter is read before and compared after: restoring and focusing the window here
  // leaves it unchanged.
  uint64_t shows = window_show_count();
  links({"  https://A.example/x  "});
  // The payload's text is parsed first, so the spaces are gone already.
  EXPECT_EQ(scripts(), std::vector<std::string>{add_script_for("https://a.example/x")});
  auto w = host.window("main");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(window_show_count(), shows);
  // Delivered at once, so nothing is left waiting.
  EXPECT_FALSE(pending_links().take_add());
}

TEST_F(Links, WaitingLinksGoOnlyToTheEnginesOwnPage) {
  set_engine(host, 4567);
  show("glimwade-app://localhost/index.html");
  const std::string code = "abcdefghijklmnop";
  // The app page is not the engine page, so the second add replaces the first in its slot and the
  // join waits too.
  links({"https://first.example/", "https://second.example/", "glimwade://join/" + code});
  EXPECT_TRUE(scripts().empty());

  // A project's preview site on another loopback port is not the engine's page.
  // Nor is the engine's port under another loopback name, where another
  // account may listen.
  for (const char* other : {"http://127.0.0.1:9999/", "http://localhost:9999/", "https://127.0.0.1:4567/",
                            "http://localhost:4567/", "http://[::1]:4567/", "http://127.0.0.2:4567/"}) {
    show(other);
    deliver_pending_links(host);
    links({"glimwade://join/" + code});
    EXPECT_TRUE(scripts().empty()) << other;
  }

  // Any path on the engine's origin counts, and the add is delivered before the join.
  show("http://127.0.0.1:4567/projects");
  deliver_pending_links(host);
  EXPECT_EQ(scripts(), (std::vector<std::string>{add_script_for("https://second.example/"), join_script_for(code)}));
  // The slots are empty afterwards.
  deliver_pending_links(host);
  EXPECT_EQ(scripts().size(), 2u);
}

TEST_F(Links, NoEngineNoDelivery) {
  // A page that looks like the engine's is not enough without an engine record.
  show("http://127.0.0.1:4567/");
  links({"https://a.example/"});
  EXPECT_TRUE(scripts().empty());
  deliver_pending_links(host);
  EXPECT_TRUE(scripts().empty());
  set_engine(host, 4567);
  // Once the engine record exists, the waiting add goes out on the next delivery.
  deliver_pending_links(host);
  EXPECT_EQ(scripts(), std::vector<std::string>{add_script_for("https://a.example/")});
}

TEST_F(Links, WithoutAMainWindowAddAndJoinAreDropped) {
  // With the main window closed, add and join links are neither kept nor logged.
  ASSERT_TRUE(host.close("main").ok());
  links({"https://a.example/", "glimwade://join/abcdefghijklmnop"});
  EXPECT_FALSE(pending_links().take_add());
  EXPECT_FALSE(pending_links().take_join());
  EXPECT_TRUE(stderr_lines().empty());
}

TEST_F(Links, UnknownLinksAreReportedOneByOne) {
  show("glimwade-app://localhost/index.html");
  const std::string too_long = "https://a.example/" + std::string(2040, 'x');
  // Each refused link logs its length, not its text: 18, 21, 18 + 2040 = 2058 and 24 characters;
  // the sound https link waits, since the page is not the engine's.
  links({"mailto:x@y.example", "glimwade://join/short", too_long, "https://ok.example/", "glimwade://signin/done?x"});
  EXPECT_EQ(stderr_lines(), (std::vector<std::string>{
                                "glimwade link ignored: not a known link (18 chars)",
                                "glimwade link ignored: not a known link (21 chars)",
                                "glimwade link ignored: not a known link (2058 chars)",
                                "glimwade link ignored: not a known link (24 chars)",
                            }));
  auto add = pending_links().take_add();
  ASSERT_TRUE(add);
  EXPECT_EQ(add->address, "https://ok.example/");
}

TEST_F(Links, OpenedFiles) {
  TempDir dir;
  // The "&amp;" in the file's text is decoded to '&' before the address is checked.
  test::write_text(dir / "site.webloc", "<key>URL</key><string>https://w.example/?a=1&amp;b=2</string>");
  test::write_text(dir / "blank.html", "<p>no address</p>");
  test::write_text(dir / "notes.txt", "https://t.example/");
  set_engine(host, 4567);
  show("http://127.0.0.1:4567/");
  // A file with no address still opens the add flow, without one.
  links({platform::path_to_file_url(dir / "site.webloc"), platform::path_to_file_url(dir / "blank.html")});
  EXPECT_EQ(scripts(), (std::vector<std::string>{add_script_for("https://w.example/?a=1&b=2"), kAddNone}));

  // Cut at the NUL, this would name site.webloc itself.
  const std::string nul = platform::path_to_file_url(dir / "site.webloc") + "%00.webloc";
  const std::string remote = "file://elsewhere.example" + dir / "site.webloc";
  // A .txt file, a path with an encoded NUL and a file URL with a remote host are each refused and
  // logged, so no script is added.
  links({platform::path_to_file_url(dir / "notes.txt"), nul, remote});
  EXPECT_EQ(scripts().size(), 2u);
  auto lines = stderr_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "glimwade link ignored: not a known link (" + std::to_string(nul.size()) + " chars)");

  // An address within the limit as written whose serialization grows past
  // it (each space becomes "%20") opens the add flow without it.
  const std::string spaced = "https://a.example/" + std::string(700, ' ') + "x";
  test::write_text(dir / "long.url", "[InternetShortcut]\nURL=" + spaced + "\n");
  // 719 bytes as written become 18 + 700 × 3 + 1 = 2119 once each space is encoded, above the
  // limit.
  ASSERT_GT(normalize_web_link(spaced).value_or("").size(), kWebLinkMaxBytes);
  links({platform::path_to_file_url(dir / "long.url")});
  EXPECT_EQ(scripts().back(), kAddNone);
  EXPECT_EQ(scripts().size(), 3u);
}

TEST_F(Links, PackLinkWaitsForAnEngineAndIsPostedAfterThePageLoads) {
  // The fake engine answers each request with the 200 reply.
  LoopbackServer engine(LoopbackServer::reply(reply_200()));
  show("glimwade-app://localhost/index.html");
  links({"glimwade://pack/add/ab/cd"});
  // No engine yet, so the pack id waits in its slot.
  EXPECT_EQ(pending_links().pack.lock()->value_or(""), "ab/cd");

  set_engine(host, engine.port());
  show("http://127.0.0.1:" + std::to_string(engine.port()) + "/");
  // Delivery posts the waiting pack once the engine's page is shown.
  deliver_pending_links(host);
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request line must open the captured text, and the JSON body must follow the blank line.
  EXPECT_EQ(requests[0].rfind("POST /api/packs/open-link HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\n\r\n{\"id\":\"ab/cd\"}"), std::string::npos) << requests[0];
  EXPECT_FALSE(pending_links().take_pack());
}

TEST_F(Links, PackLinkWithAnEngineIsPostedAtOnce) {
  LoopbackServer engine(LoopbackServer::reply(reply_200()));
  set_engine(host, engine.port());
  show("glimwade-app://localhost/index.html");  // the page does not matter for packs
  links({"glimwade://pack/add/ab/cd"});
  // Checked right after links() returns, with no wait, so the post is already done by then.
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_FALSE(pending_links().take_pack());
}

TEST_F(Links, FailedPackPostIsReported) {
  // A closed loopback port makes the post fail, which is reported as one stderr line with this
  // prefix.
  post_pack_link(test::closed_loopback_port(), pack_link_body("ab/cd"));
  auto lines = stderr_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("glimwade pack link: ", 0), 0u) << lines[0];
}

TEST_F(Links, SigninLinkPollsTheRunningEngineOnly) {
  links({"glimwade://signin/done"});  // no engine: nothing happens, nothing waits
  EXPECT_TRUE(stderr_lines().empty());

  LoopbackServer engine(LoopbackServer::reply(reply_200()));
  set_engine(host, engine.port());
  links({"glimwade://signin/done"});
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The poll goes to the port of the running engine.
  EXPECT_NE(requests[0].find("/api/account/signin/poll"), std::string::npos);
  // The poll ends with its event; wait for it so the host outlives the poll.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Scans the events the host emitted for account-changed, checked every 5 ms for up to 10
  // seconds.
  auto changed = [&] {
    for (const auto& [name, payload] : host.emitted())
      if (name == "account-changed") return true;
    return false;
  };
  while (!changed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(changed());
}

TEST_F(Links, SecondLaunchBringsTheMainWindowForward) {
  host.with_window("main", [](test::FakeWindow& w) {
    w.visible = false;
    w.minimized = true;
  });
  uint64_t shows = window_show_count();
  handle_second_instance(host, {"--whatever", "glimwade://join/abcdefghijklmnop"}, "/nowhere");
  auto w = host.window("main");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  // Restoring the window leaves the show counter as it was.
  EXPECT_EQ(window_show_count(), shows);
  // With no engine, no script runs and no join is left waiting.
  EXPECT_TRUE(w.scripts.empty());
  EXPECT_FALSE(pending_links().take_join());
}
