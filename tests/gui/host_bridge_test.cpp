// The GTK host's pages and command bridge in a real web view: app pages with
// their policy, the page API, the permission check by window and origin,
// events to pages, initialization scripts, closing, late answers.
#include "host_test_util.h"

namespace glimwade::test {
namespace {

// Pages and scripts served under /t/ in the app origin. Each page loads its code from a separate
// .js file, and each script reports through `status` calls whose argument keys (marker, listening,
// got, after, order, closing, asked, emit, busy and so on) are what the tests wait for with
// status_with. In flood.js, the 12 check_update calls push each rejection text into `busy`, and
// report() retries every 100 ms for as long as its own `status` call is rejected.
const std::map<std::string, std::string> kAppPages = {
    {"/t/inline.html",
     "<!doctype html><html><head><meta charset=utf-8></head><body>"
     "<script>window.glimwadeHost.invoke('status',{marker:'inline'});</script>"
     "<script src=\"ext.js\"></script></body></html>"},
    {"/t/ext.js", "window.glimwadeHost.invoke('status',{marker:'external'});"},
    {"/t/events.html", "<!doctype html><body><script src=\"events.js\"></script></body>"},
    {"/t/events.js",
     "var h = window.glimwadeHost;\n"
     "h.listen('test-event', function (e) { h.invoke('status', {got: e.payload, event: e.event, id: e.id}); })\n"
     "  .then(function (un) { window.__un = un; return h.invoke('status', {listening: true}); });\n"},
    {"/t/after.html", "<!doctype html><body><script src=\"after.js\"></script></body>"},
    {"/t/after.js",
     "document.addEventListener('glimwade-host:event', function (e) {\n"
     "  window.glimwadeHost.invoke('status', {stray: String(e.detail)}); });\n"
     "window.glimwadeHost.invoke('status', {after: true});\n"},
    {"/t/init.html", "<!doctype html><body><script src=\"init.js\"></script></body>"},
    {"/t/init.js",
     "window.__order = (window.__order || []).concat(['page']);\n"
     "window.glimwadeHost.invoke('status', {order: window.__order, apiAtInit: window.__apiAtInit});\n"},
    {"/t/close.html", "<!doctype html><body><script src=\"close.js\"></script></body>"},
    {"/t/close.js",
     "var h = window.glimwadeHost;\n"
     "h.invoke('status', {closing: true}).then(function () { return h.closeWindow(); })\n"
     "  .catch(function (e) { h.invoke('status', {closeRefused: String(e)}); });\n"},
    {"/t/late.html", "<!doctype html><body><script src=\"late.js\"></script></body>"},
    {"/t/late.js",
     "var h = window.glimwadeHost;\n"
     "h.invoke('check_update', {}).then(function (v) { h.invoke('status', {lateAnswer: v}); });\n"
     "h.invoke('status', {asked: true});\n"},
    {"/t/plugin.js",
     "var h = window.glimwadeHost;\n"
     "h.invoke('plugin:event|emit', {event: 'x'}).then(function () { h.invoke('status', {emit: 'ok'}); },\n"
     "  function (e) { h.invoke('status', {emit: String(e)}); });\n"
     "h.invoke('plugin:window|hide', {}).catch(function (e) { h.invoke('status', {hide: String(e)}); });\n"},
    {"/t/plugin.html", "<!doctype html><body><script src=\"plugin.js\"></script></body>"},
    {"/t/flood.html", "<!doctype html><body><script src=\"flood.js\"></script></body>"},
    {"/t/flood.js",
     "var h = window.glimwadeHost, busy = [];\n"
     "for (var i = 0; i < 12; i++) h.invoke('check_update', {n: i}).catch(function (e) { busy.push(String(e)); });\n"
     "(function report() {\n"
     "  h.invoke('status', {busy: busy}).catch(function () { setTimeout(report, 100); });\n"
     "})();\n"},
};

// Builds one store from all embedded assets plus the test pages above. Only /index.html gets an
// entry in the per-page policy map, with an empty hash list. The hashes the embedded store gives
// for "/none" become the global set, so the /t/ pages fall under that global set alone.
AssetStore store_with_test_pages() {
  AssetStore embedded = AssetStore::embedded();
  AssetStore tests = test_store(kAppPages);
  std::vector<AssetEntry> entries = embedded.entries();
  for (const auto& e : tests.entries()) entries.push_back(e);
  std::map<std::string, std::vector<PolicyHash>, std::less<>> pages;
  pages["/index.html"] = {};
  auto global = embedded.policy_hashes("/none");
  return AssetStore(std::move(entries), std::move(global), std::move(pages));
}

// One host, started once for the whole suite, serves every test. A handler, hook or window left
// behind by one test is still there in the next, so SetUp installs a fresh handler, TearDown
// closes the windows, and tests that set hooks clear them again with nullptr.
class HostBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_watchdog(150);
    // HostRunner is a singleton; host() below reaches the same WindowHost from every test.
    HostRunner::instance().start(store_with_test_pages());
  }
  static void TearDownTestSuite() { HostRunner::instance().stop(); }

  void SetUp() override {
    // Each test starts with a handler that records into this test's own `rec`; hold_calls_of later
    // registers a handler of its own that still records.
    host().register_command_handler(recording_handler(rec));
  }
  void TearDown() override {
    // "main" and "settings" are the only labels the tests create. The wait lets the next test
    // create a window with the same label after the close has finished.
    for (const char* label : {"main", "settings"}) {
      if (host().has_window(label)) {
        host().close(label);
        EXPECT_TRUE(eventually([&] { return !host().has_window(label); })) << label;
      }
    }
  }
  platform::WindowHost& host() { return HostRunner::instance().host(); }

  // Waits for a `status` call whose args hold `key`.
  std::optional<Call> status_with(const std::string& key, std::chrono::milliseconds t = 15s) {
    // Returns nullopt once `t` passes without a match. Tests sleep first and then pass 10 ms to
    // check that a status key never arrived.
    return rec.wait_call([&](const Call& c) { return c.command == "status" && c.args.contains(key); }, t);
  }

  // Calls of `command` are kept unanswered in `held` (under `held_m`);
  // every other call is recorded and answered null.
  void hold_calls_of(const std::string& command) {
    // The held Invocation is moved into `held`, so the page's promise stays pending until the test
    // calls respond on it, possibly from another thread. Every call is recorded first, whether or
    // not it is held.
    host().register_command_handler([this, command](platform::Invocation inv) {
      rec.add_call(Call{inv.command, inv.args, inv.window_label, inv.page_url});
      if (inv.command == command) {
        std::lock_guard<std::mutex> l(held_m);
        held.push_back(std::move(inv));
        return;
      }
      // Any call that is not held is answered with null at once, so `status` reports never block
      // the pages.
      inv.respond(Json(nullptr));
    });
  }
  void hold_update_checks() { hold_calls_of("check_update"); }
  // Checks for exactly `n` held calls, not at least `n`. A page that sent more would make this
  // wait fail.
  bool wait_held(size_t n) {
    return eventually([&] {
      std::lock_guard<std::mutex> l(held_m);
      return held.size() == n;
    });
  }

  // Every call that reaches the shell's handler, with its command, args, window label and page
  // URL.
  Recorder rec;
  std::mutex held_m;
  // Unanswered invocations, in arrival order; tests answer them by index while holding held_m.
  std::vector<platform::Invocation> held;
};

TEST_F(HostBridge, SetupPageIsServedAndCallsThroughTheBridge) {
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("index.html"), rec)).ok());
  // The setup page's boot reaches get_privacy through the bridge. The recorded call carries the
  // window label and the exact page URL.
  auto call = rec.wait_call([](const Call& c) { return c.command == "get_privacy"; });
  ASSERT_TRUE(call) << "the setup page did not call get_privacy";
  EXPECT_EQ(call->window, "main");
  EXPECT_EQ(call->page_url, "glimwade-app://localhost/index.html");
  // The boot asked for the status first; with no choice stored (the
  // recording handler answers null) the page stops at the privacy card.
  auto calls = rec.calls();
  // The recorded calls are in arrival order, so the front one is the first call the boot made.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().command, "status");
  // The 300 ms wait gives the page time to move past the privacy card if it were going to, which
  // would show up as a get_project call.
  std::this_thread::sleep_for(300ms);
  for (const auto& c : rec.calls()) EXPECT_NE(c.command, "get_project") << "the privacy question was skipped";
  auto url = host().webview_url("main");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "glimwade-app://localhost/index.html");
}

// inline.html has an inline script and ext.js; both call status with a marker. Only "external" may
// arrive.
TEST_F(HostBridge, AppPagesRunTheirScriptFilesButNoInlineScript) {
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/inline.html"), rec)).ok());
  auto ext = rec.wait_call([](const Call& c) { return c.args.value("marker", "") == "external"; });
  ASSERT_TRUE(ext) << "the page's script file did not run";
  // The wait gives the inline script time to run if it had been allowed, before checking that its
  // marker never came.
  std::this_thread::sleep_for(300ms);
  for (const auto& c : rec.calls()) EXPECT_NE(c.args.value("marker", ""), "inline");
}

// A page from a loopback HTTP server is external. It may still call `status`, which is how it
// reports, but the setup-only commands are rejected. The rejection text reaches the page's
// promise, and the page sends it back for an exact comparison.
TEST_F(HostBridge, LoopbackPageIsRefusedSetupOnlyCommandsWithTheExactText) {
  HttpServer server({{"/refused.html", "<!doctype html><body><script src=\"/refused.js\"></script></body>"},
                     {"/refused.js",
                      "var h = window.glimwadeHost;\n"
                      "h.invoke('start_engine', {}).then(function () { h.invoke('status', {unexpected: true}); },\n"
                      "  function (e) { h.invoke('status', {refused: e}); });\n"
                      "h.invoke('get_privacy', {}).catch(function (e) { h.invoke('status', {refused2: e}); });\n"}});
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::External(server.url("/refused.html")), rec)).ok());
  auto refused = status_with("refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->args["refused"], "Command start_engine not allowed by ACL");
  EXPECT_EQ(refused->page_url, server.url("/refused.html"));
  auto refused2 = status_with("refused2");
  ASSERT_TRUE(refused2);
  EXPECT_EQ(refused2->args["refused2"], "Command get_privacy not allowed by ACL");
  // Neither refused command reached the handler, and the success branch never ran.
  for (const auto& c : rec.calls()) {
    EXPECT_NE(c.command, "start_engine");
    EXPECT_NE(c.command, "get_privacy");
    EXPECT_FALSE(c.args.contains("unexpected"));
  }
}

// The inner page is served by a second server, so the iframe is in a different origin from the
// outer page. The frame reports what it sees through postMessage, and the outer page, which has
// the API, forwards the report as `status`.
TEST_F(HostBridge, CrossOriginFrameCannotInvoke) {
  HttpServer inner(std::map<std::string, std::string>{{"/inner.html",
                     "<!doctype html><body><script>\n"
                     "var r = {api: typeof window.glimwadeHost,\n"
                     "  handler: !!(window.webkit && window.webkit.messageHandlers &&\n"
                     "              window.webkit.messageHandlers.glimwadeBridge)};\n"
                     "try { r.top = typeof window.top.document.title; } catch (e) { r.top = 'blocked'; }\n"
                     "try { window.top.glimwadeHost.invoke('status', {marker: 'from-iframe'}); r.topApi = 'called'; }\n"
                     "catch (e) { r.topApi = 'blocked'; }\n"
                     "document.dispatchEvent(new CustomEvent('glimwade-host:call', {detail:\n"
                     "  JSON.stringify({id: 1, cmd: 'status', args: {marker: 'from-iframe'}})}));\n"
                     "parent.postMessage(JSON.stringify(r), '*');\n"
                     "</script></body>"}});
  // The iframe's src comes from inner.url, pointing the frame at the other server's origin.
  HttpServer outer({{"/frame.html",
                     "<!doctype html><body><script>\n"
                     "window.addEventListener('message', function (e) {\n"
                     "  window.glimwadeHost.invoke('status', {iframe: JSON.parse(e.data)}); });\n"
                     "</script><iframe src=\"" +
                         inner.url("/inner.html") + "\"></iframe></body>"}});
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::External(outer.url("/frame.html")), rec)).ok());
  auto report = status_with("iframe");
  ASSERT_TRUE(report) << "the frame did not report";
  const Json& r = report->args["iframe"];
  // Inside the frame there is no glimwadeHost and no glimwadeBridge message handler. Reading the
  // top document and calling the top page's API both throw.
  EXPECT_EQ(r["api"], "undefined");
  EXPECT_EQ(r["handler"], false);
  EXPECT_EQ(r["top"], "blocked");
  EXPECT_EQ(r["topApi"], "blocked");
  // The frame also dispatched a hand-made glimwade-host:call event. After the wait, no call marked
  // "from-iframe" may have been recorded.
  std::this_thread::sleep_for(500ms);
  for (const auto& c : rec.calls()) EXPECT_NE(c.args.value("marker", ""), "from-iframe");
}

TEST_F(HostBridge, EventsReachListenersAndStopAfterNavigation) {
  std::mutex m;
  std::vector<Json> shell_got;
  // A shell-side listener on the same event name receives the payload emitted below, as the page
  // listener does.
  host().listen_event("test-event", [&](const Json& p) {
    std::lock_guard<std::mutex> l(m);
    shell_got.push_back(p);
  });
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/events.html"), rec)).ok());
  // Emitting before the page reports "listening" could miss its listener, so the test waits for
  // it.
  ASSERT_TRUE(status_with("listening"));
  // The thread is joined at once; it only shows that emit_event works from a thread other than the
  // test's.
  std::thread([&] { host().emit_event("test-event", Json{{"n", 1}}); }).join();  // from another thread
  // An event the page never listened to must not produce a `got` report; the loop at the end
  // checks that only n=1 arrived.
  host().emit_event("other-event", Json{{"n", 9}});
  auto got = status_with("got");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args["got"], (Json{{"n", 1}}));
  EXPECT_EQ(got->args["event"], "test-event");
  // The event reaches the page with its name and a numeric id beside the payload.
  EXPECT_TRUE(got->args["id"].is_number());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return shell_got.size() == 1 && shell_got[0] == Json{{"n", 1}};
  }));

  // after.html listens to the raw glimwade-host:event DOM event without calling listen. An event
  // emitted after navigation must not reach it, so no `stray` report may arrive.
  ASSERT_TRUE(host().navigate("main", "glimwade-app://localhost/t/after.html").ok());
  ASSERT_TRUE(status_with("after"));
  host().emit_event("test-event", Json{{"n", 2}});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(status_with("stray", 10ms)) << "an event reached a page that did not listen";
  for (const auto& c : rec.calls()) {
    if (c.args.contains("got")) {
      EXPECT_EQ(c.args["got"], (Json{{"n", 1}}));
    }
  }
}

TEST_F(HostBridge, PageEventsAndOtherHostCommandsNeverReachTheShell) {
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/plugin.html"), rec)).ok());
  // Two texts are expected: the emit command is reported as not found, while the window hide
  // command is refused by the ACL.
  auto emit = status_with("emit");
  ASSERT_TRUE(emit);
  EXPECT_EQ(emit->args["emit"], "Command plugin:event|emit not found");
  auto hide = status_with("hide");
  ASSERT_TRUE(hide);
  EXPECT_EQ(hide->args["hide"], "Command plugin:window|hide not allowed by ACL");
  // Neither plugin command reached the handler; every recorded call is a `status` report.
  for (const auto& c : rec.calls()) EXPECT_EQ(c.command, "status");
}

TEST_F(HostBridge, InitializationScriptRunsFirstInItsWindowOnly) {
  auto spec = spec_for("main", platform::WindowUrl::App("t/init.html"), rec);
  // The init script runs before init.js and records whether glimwadeHost already exists. The
  // expected ["init","page"] order and "object" show it ran first, with the API in place.
  spec.initialization_script =
      "window.__order = ['init']; window.__apiAtInit = typeof window.glimwadeHost;";
  ASSERT_TRUE(host().create_window(spec).ok());
  auto main = status_with("order");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->args["order"], (Json{"init", "page"}));
  EXPECT_EQ(main->args["apiAtInit"], "object");

  // The settings window gets no initialization script, so its order holds only "page": a script
  // given to one window does not run in another.
  ASSERT_TRUE(host().create_window(spec_for("settings", platform::WindowUrl::App("t/init.html"), rec)).ok());
  auto other = rec.wait_call([](const Call& c) { return c.window == "settings" && c.args.contains("order"); });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->args["order"], (Json{"page"}));
}

TEST_F(HostBridge, CloseWindowClosesOnlyTheSettingsWindow) {
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/close.html"), rec)).ok());
  // The main window's closeWindow is refused by the ACL, and the refusal reaches the page's catch
  // branch.
  auto refused = status_with("closeRefused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->args["closeRefused"], "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(host().has_window("main"));

  std::vector<platform::WindowEventKind> events;
  std::mutex m;
  // Only events of the settings window are kept. The lambda writes to locals of this test, so it
  // is cleared at the end.
  host().on_window_event([&](const std::string& label, const platform::WindowEvent& ev) {
    std::lock_guard<std::mutex> l(m);
    if (label == "settings") events.push_back(ev.kind);
  });
  ASSERT_TRUE(host().create_window(spec_for("settings", platform::WindowUrl::App("t/close.html"), rec)).ok());
  EXPECT_TRUE(eventually([&] { return !host().has_window("settings"); })) << "the Settings page could not close";
  EXPECT_TRUE(host().has_window("main"));
  {
    std::lock_guard<std::mutex> l(m);
    // Closing from the page passes through CloseRequested and ends with Destroyed for the settings
    // window.
    EXPECT_NE(std::find(events.begin(), events.end(), platform::WindowEventKind::CloseRequested), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), platform::WindowEventKind::Destroyed), events.end());
  }
  host().on_window_event(nullptr);
}

TEST_F(HostBridge, LateAnswerToAPageThatNavigatedAwayDoesNoHarm) {
  // check_update calls are held so that an answer can be given after the page has gone.
  hold_update_checks();
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/late.html"), rec)).ok());
  ASSERT_TRUE(status_with("asked"));
  // Navigation starts only once the call is held, so the answer is surely late.
  ASSERT_TRUE(wait_held(1));
  ASSERT_TRUE(host().navigate("main", "glimwade-app://localhost/t/after.html").ok());
  ASSERT_TRUE(status_with("after"));
  // The task answers from another thread, twice (the second is ignored).
  std::thread([&] {
    std::lock_guard<std::mutex> l(held_m);
    // Both answers go to the held call of late.html. The page has navigated away, so neither may
    // produce a lateAnswer report.
    held[0].respond(Json("late"));
    held[0].respond(Json("again"));
  }).join();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(status_with("lateAnswer", 10ms));
  // The window still works.
  rec.clear();
  ASSERT_TRUE(host().navigate("main", "glimwade-app://localhost/t/after.html").ok());
  EXPECT_TRUE(status_with("after"));
}

// A page leaves a folder choice waiting and moves on to another page of its
// origin, which makes calls of the same numbers: the first page's answer
// must not reach the second, whose own call keeps waiting for its own.
TEST_F(HostBridge, ALateAnswerNeverReachesTheNextPageOfTheSameOrigin) {
  // Both pages run the same script and tag their reports with location.pathname. Their calls are
  // made in the same order and so get the same numbers, which is what lets a misrouted answer show
  // up.
  const std::string page =
      "<!doctype html><body><script>\n"
      "var h = window.glimwadeHost, name = location.pathname;\n"
      "h.invoke('status', {loaded: name}).then(function () {\n"
      "  h.invoke('pick_folder', {}).then(function (v) { h.invoke('status', {answered: name, value: v}); },\n"
      "    function (e) { h.invoke('status', {answered: name, error: String(e)}); });\n"
      "});\n"
      "</script></body>";
  HttpServer server({{"/first.html", page}, {"/second.html", page}});
  hold_calls_of("pick_folder");
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::External(server.url("/first.html")), rec)).ok());
  ASSERT_TRUE(wait_held(1));
  // The page itself navigates within its own origin through location.assign, instead of the host's
  // navigate.
  ASSERT_TRUE(host().eval_script("main", "location.assign('/second.html');").ok());
  ASSERT_TRUE(rec.wait_load("main", "/second.html"));
  // The second page's pick_folder is now held as held[1], with held[0] still open for the first
  // page.
  ASSERT_TRUE(wait_held(2));
  // The first page's dialog is answered: nobody may get it.
  std::thread([&] {
    std::lock_guard<std::mutex> l(held_m);
    // Answering the first page's dialog must reach neither the first page, which is gone, nor the
    // second page, whose call carries the same number.
    held[0].respond(Json("/chosen/by/the/first/page"));
  }).join();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(status_with("answered", 10ms)) << "the second page took the first page's answer";
  // The second page's own answer still reaches it.
  std::thread([&] {
    std::lock_guard<std::mutex> l(held_m);
    // Answering held[1] must reach the second page, shown by the "/second.html" tag and the value
    // passed here.
    held[1].respond(Json("/chosen/by/the/second/page"));
  }).join();
  auto answered = status_with("answered");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->args["answered"], "/second.html");
  EXPECT_EQ(answered->args["value"], "/chosen/by/the/second/page");
}

// A call whose arguments nest too deeply for the shell to read is refused
// like any other unreadable call, and the page stays usable.
TEST_F(HostBridge, ACallNestedTooDeeplyIsAnsweredWithAnError) {
  // The call's text is made by hand: the page API itself would refuse to
  // write arguments this deep.
  HttpServer server(std::map<std::string, std::string>{{"/deep.html",
                      "<!doctype html><body><script>\n"
                      "var h = window.glimwadeHost, n = 200000;\n"
                      "var text = '{\"id\":900,\"cmd\":\"check_update\",\"args\":{\"deep\":' +\n"
                      "  '['.repeat(n) + ']'.repeat(n) + '}}';\n"
                      "document.addEventListener('glimwade-host:reply', function (e) {\n"
                      "  var m = JSON.parse(e.detail);\n"
                      "  if (m.id === 900) h.invoke('status', {deep: m});\n"
                      "});\n"
                      "document.dispatchEvent(new CustomEvent('glimwade-host:call', {detail: text}));\n"
                      "</script></body>"}});
  // The hand-built call text is 200000 brackets deep and is dispatched directly as a
  // glimwade-host:call event. The page listens for the reply with id 900 and reports it.
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::External(server.url("/deep.html")), rec)).ok());
  auto deep = status_with("deep", 20s);
  ASSERT_TRUE(deep) << "the deep call was never answered";
  // The reply is a plain error object with ok false, sent back under the call's own id.
  EXPECT_EQ(deep->args["deep"], (Json{{"id", 900}, {"ok", false}, {"error", "invalid call"}}));
  // The unreadable call never reached the handler as check_update.
  for (const auto& c : rec.calls()) EXPECT_NE(c.command, "check_update");
}

TEST_F(HostBridge, APageHasABoundedNumberOfCallsInFlightAndTheRestAreBusy) {
  Timings t = timings();
  // Four calls in flight per page. flood.js sends 12 check_update calls: 4 are held, and the other
  // 8 are rejected as busy.
  t.page_calls_in_flight = 4;
  set_timings(t);
  hold_update_checks();
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/flood.html"), rec)).ok());
  // Exactly four are held; a fifth would mean the limit was not applied.
  ASSERT_TRUE(wait_held(4));
  // While four wait, nothing else of the page reaches the shell.
  std::this_thread::sleep_for(500ms);
  // While four calls wait, even the page's `status` report is rejected, so no busy report can
  // arrive.
  EXPECT_FALSE(status_with("busy", 10ms));
  {
    std::lock_guard<std::mutex> l(held_m);
    EXPECT_EQ(held.size(), 4u);
    // Answering the four frees the page's slots, and report()'s next retry goes through.
    for (auto& inv : held) inv.respond(Json(nullptr));
  }
  auto report = status_with("busy");
  // The timings are reset before the assertions, so a failure here still leaves default timings
  // for later tests.
  set_timings(Timings{});
  ASSERT_TRUE(report);
  // 12 sent minus 4 held gives the 8 busy rejections, all with the same text.
  ASSERT_EQ(report->args["busy"].size(), 8u) << report->args.dump();
  for (const auto& text : report->args["busy"])
    EXPECT_EQ(text, "busy: too many calls of this page are still waiting for their answer");
}

TEST_F(HostBridge, UnknownAppPathsAndHostsAnswerNotFound) {
  // The path differs only in letter case. The load finishes, but no page script runs.
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("Index.html"), rec)).ok());
  ASSERT_TRUE(rec.wait_load("main", "Index.html"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rec.calls().empty()) << "a page ran for a path that differs in letter case";
  // The right path on another host of the app scheme serves nothing either.
  ASSERT_TRUE(host().navigate("main", "glimwade-app://otherhost/index.html").ok());
  ASSERT_TRUE(rec.wait_load("main", "otherhost"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rec.calls().empty()) << "a page was served for another host";
}

}  // namespace
}  // namespace glimwade::test

// ---- single instance: a second launch hands over and ends ----
#include <fstream>

#include "platform/launch_links.h"

namespace glimwade::test {
namespace {

// Runs only inside the child process that the test below starts.
TEST(SecondLaunch, HandsOverAndEnds) {
  // The child process started by run_self sets the variable; in a normal run this test is skipped.
  if (!getenv("GLIMWADE_TEST_SECOND_LAUNCH")) GTEST_SKIP() << "runs as the second launch only";
  bool setup_ran = false;
  gtk::HostConfig cfg;
  cfg.context = std::make_shared<AppContext>(build_app_context(AssetStore::embedded(), app_command_list()));
  // run_host takes non-const char* arguments, so the strings live in static writable arrays. argc
  // is 3, and the trailing nullptr ends argv.
  static char a0[] = "glimwade", a1[] = "glimwade://join/abcdefghijklmnop", a2[] = "saved.html";
  static char* argv[] = {a0, a1, a2, nullptr};
  // The parent's host is already running, so this launch hands its arguments over and returns 0
  // without running its setup callback.
  int code = gtk::run_host(cfg, [&](platform::WindowHost&) { setup_ran = true; }, nullptr, 3, argv);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(setup_ran);
}

TEST_F(HostBridge, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  namespace fs = std::filesystem;
  // The directory becomes the child's working directory, so the relative "saved.html" in its
  // arguments resolves to the file written here.
  fs::path dir = fs::temp_directory_path() / ("glimwade-second-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "saved.html") << "<html></html>";

  std::mutex m;
  std::vector<std::string> got_args;
  std::string got_cwd;
  Json links;
  // The launch is answered before it is handled: a handler that waits for
  // the launch to end must not hold it up.
  std::atomic<bool> launch_ended{false};
  // Set by the second-instance hook: whether the child had already ended when handling began.
  std::optional<bool> ended_before_handling;
  // The links reach the shell's hook parsed, before the second-launch hook.
  std::vector<std::string> hook_links, order;
  // Receives the links parsed into Urls, and records its place in `order` before the
  // second-instance hook.
  host().on_launch_links([&](const std::vector<platform::Url>& urls) {
    std::lock_guard<std::mutex> l(m);
    order.push_back("links");
    for (const auto& u : urls) hook_links.push_back(u.href());
  });
  host().on_second_instance([&](const std::vector<std::string>& args, const std::string& cwd) {
    // launch_ended is set only after run_self returns. If the child waited for this handler, the
    // 10 s wait would time out and `ended` would be false.
    bool ended = eventually([&] { return launch_ended.load(); }, 10s);
    std::lock_guard<std::mutex> l(m);
    order.push_back("second");
    ended_before_handling = ended;
    got_args = args;
    got_cwd = cwd;
  });
  // The deep-link event carries the same links as a JSON array of strings.
  host().listen_event("deep-link://new-url", [&](const Json& payload) {
    std::lock_guard<std::mutex> l(m);
    links = payload;
  });

  // Reruns this binary limited to SecondLaunch.*, with the variable set and `dir` as its working
  // directory, and returns its wait status.
  int status = run_self("SecondLaunch.*", {{"GLIMWADE_TEST_SECOND_LAUNCH", "1"}}, dir.string());
  launch_ended = true;
  EXPECT_TRUE(exited_with(status, 0)) << "the second launch failed";

  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return !got_args.empty() && !links.is_null();
  }));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(ended_before_handling, std::optional<bool>(true)) << "the launch waited for its handling";
  EXPECT_EQ(got_args, (std::vector<std::string>{"glimwade://join/abcdefghijklmnop", "saved.html"}));
  EXPECT_EQ(got_cwd, dir.string());
  EXPECT_EQ(links, (Json{"glimwade://join/abcdefghijklmnop", "file://" + (dir / "saved.html").string()}));
  EXPECT_EQ(Json(hook_links), links);
  EXPECT_EQ(order, (std::vector<std::string>{"links", "second"}));
  // Both hooks refer to locals of this test and are cleared before they go out of scope.
  host().on_second_instance(nullptr);
  host().on_launch_links(nullptr);
  fs::remove_all(dir);
}

// Runs only inside the child process that the test below starts: a launch
// of its own (not registered on the bus) with a link and a file.
TEST(FirstLaunch, HandsItsLinksAfterSetup) {
  // Skipped unless started by the test below with the variable set.
  if (!getenv("GLIMWADE_TEST_FIRST_LAUNCH")) GTEST_SKIP() << "runs as a first launch only";
  start_watchdog(60);
  gtk::HostConfig cfg;
  cfg.context = std::make_shared<AppContext>(build_app_context(AssetStore::embedded(), app_command_list()));
  // With single_instance off, this launch runs its own host instead of handing over to the
  // parent's.
  cfg.single_instance = false;
  static char a0[] = "glimwade", a1[] = "glimwade://join/abcdefghijklmnop", a2[] = "saved.html";
  static char* argv[] = {a0, a1, a2, nullptr};
  bool setup_ended = false;
  std::optional<bool> after_setup;
  std::vector<std::string> hook_links;
  Json event_links;
  int code = gtk::run_host(
      cfg,
      [&](platform::WindowHost& h) {
        // after_setup records whether the setup callback had already returned when the links
        // arrived. setup_ended is set only at the end of that callback.
        h.on_launch_links([&](const std::vector<platform::Url>& urls) {
          after_setup = setup_ended;
          for (const auto& u : urls) hook_links.push_back(u.href());
        });
        // Receiving the deep-link event ends this host's run with 0, which makes run_host return.
        h.listen_event(platform::kDeepLinkEvent, [&, host = &h](const Json& payload) {
          event_links = payload;
          host->exit(0);
        });
        setup_ended = true;
      },
      nullptr, 3, argv);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(after_setup, std::optional<bool>(true));
  // run_self gives the child `dir` as its working directory, so current_path resolves the file's
  // URL.
  const std::string file = "file://" + (std::filesystem::current_path() / "saved.html").string();
  EXPECT_EQ(hook_links, (std::vector<std::string>{"glimwade://join/abcdefghijklmnop", file}));
  EXPECT_EQ(event_links, Json(hook_links));
}

TEST_F(HostBridge, FirstLaunchHandsItsLinksToTheShellAfterSetup) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("glimwade-first-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The child's XDG data and cache paths point inside `dir`, so remove_all below deletes whatever
  // the child wrote there.
  int status = run_self("FirstLaunch.*",
                        {{"GLIMWADE_TEST_FIRST_LAUNCH", "1"},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CACHE_HOME", (dir / "cache").string()}},
                        dir.string());
  EXPECT_TRUE(exited_with(status, 0)) << "the first launch's links did not reach the hook after setup";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace glimwade::test
