// The GTK host's windows as the desktop sees them: move and resize events
// with the geometry queries the hook reads, the badge signal on the session
// bus, the urgency hint, style sheets and answers as pages receive them, and
// a start without a session bus.
#include <gio/gio.h>

#include "host_test_util.h"
#include "platform/open_external.h"
#include "x11_windows.h"

namespace glimwade::test {
namespace {

// X11 helpers, defined at the end of the file (after the X11 headers, whose
// macros clash with the shell's names). Windows are found by their title.
void x_move_resize(unsigned long xid, int x, int y, unsigned w, unsigned h);
// Each X11 helper opens a display connection of its own for every call and closes it before
// returning, so it can be called from the test thread at any time; x_urgent gives false when no
// display can be opened.
bool x_urgent(unsigned long xid);
void x_focus(unsigned long xid);

// App pages served under "t/". style.js reports the computed colour and the content type through
// the 'status' command. order.js reports the key order of the answer it gets. leave.js and
// outside.js each call window.open first and navigate only once their 'status' call has been
// answered, so the navigation always comes after the invoke.
const std::map<std::string, std::string> kPages = {
    {"/t/style.html",
     "<!doctype html><html><head><link rel=\"stylesheet\" href=\"style.css\"></head>"
     "<body><p id=\"p\">x</p><script src=\"style.js\"></script></body></html>"},
    {"/t/style.css", "#p { color: rgb(1, 2, 3); }"},
    {"/t/style.js",
     "window.glimwadeHost.invoke('status', {color: getComputedStyle(document.getElementById('p')).color,\n"
     "                                      type: document.contentType});\n"},
    {"/t/order.html", "<!doctype html><body><script src=\"order.js\"></script></body>"},
    {"/t/order.js",
     "var h = window.glimwadeHost;\n"
     "h.invoke('status', {ordered: true}).then(function (v) { h.invoke('status', {keys: Object.keys(v)}); });\n"},
    {"/t/plain.html", "<!doctype html><body>plain</body>"},
    {"/t/leave.html", "<!doctype html><body><script src=\"leave.js\"></script></body>"},
    {"/t/leave.js",
     "window.open('glimwade-app://localhost/t/plain.html?popup');\n"
     "window.glimwadeHost.invoke('status', {leaving: true}).then(function () {\n"
     "  location.href = 'glimwade-app://localhost/t/plain.html?by-page'; });\n"},
    {"/t/outside.html", "<!doctype html><body><script src=\"outside.js\"></script></body>"},
    {"/t/outside.js",
     "window.open('https://outside.test/popup');\n"
     "window.glimwadeHost.invoke('status', {leaving: true}).then(function () {\n"
     "  location.href = 'https://outside.test/nav'; });\n"},
};

// One host serves the whole suite and runs until TearDownTestSuite. Every test starts with a
// handler that records invocations into `rec` (one test replaces it) and ends with "main" closed,
// so the next test can create that label again.
class HostWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_watchdog(150);
    HostRunner::instance().start(test_store(kPages));
  }
  static void TearDownTestSuite() { HostRunner::instance().stop(); }
  // Each invocation lands in `rec`, where status_with and wait_call look for it.
  void SetUp() override { host().register_command_handler(recording_handler(rec)); }
  void TearDown() override {
    // Cleared before closing, so the window events that closing may raise never reach a hook whose
    // captured test locals are already gone.
    host().on_window_event(nullptr);
    if (host().has_window("main")) {
      host().close("main");
      // Closing is asynchronous; waiting until the label is gone keeps the next test's
      // create_window("main") from meeting the old window.
      EXPECT_TRUE(eventually([&] { return !host().has_window("main"); }));
    }
  }
  platform::WindowHost& host() { return HostRunner::instance().host(); }

  // Opens "main" on an app page with a title of its own; gives its X window.
  unsigned long open_main(const std::string& page, const std::string& title) {
    // The title is how the X window is found later, so each test passes a title that no other
    // window uses.
    auto spec = spec_for("main", platform::WindowUrl::App(page), rec);
    spec.title = title;
    EXPECT_TRUE(host().create_window(spec).ok());
    EXPECT_TRUE(rec.wait_load("main", page));
    unsigned long xid = 0;
    // The assignment inside the predicate keeps the last lookup's result. If no window turns up
    // before the timeout, xid stays 0 and the caller's ASSERT_NE stops the test.
    EXPECT_TRUE(eventually([&] { return (xid = find_x_window(title)) != 0; })) << "no X window titled " << title;
    return xid;
  }

  // Gives the first recorded 'status' call whose arguments have `key`, or an empty optional if
  // none arrives before rec's wait ends.
  std::optional<Call> status_with(const std::string& key) {
    return rec.wait_call([&](const Call& c) { return c.command == "status" && c.args.contains(key); });
  }

  Recorder rec;
};

TEST_F(HostWindow, MovedAndResizedReachTheHookWithTheNewGeometry) {
  // One hook call: the event kind and the geometry the host reported inside that call.
  struct Seen {
    platform::WindowEventKind kind;
    platform::Position position;
    platform::Size size;
  };
  // The hook runs on the host's main thread while the test thread reads `seen`, so both go through
  // `m`.
  std::mutex m;
  std::vector<Seen> seen;
  // The hook runs on the main thread and reads the geometry there, as the
  // saved-geometry capture does.
  host().on_window_event([&](const std::string& label, const platform::WindowEvent& ev) {
    if (label != "main") return;
    // Only move and resize events are kept, because each step checks which of these two kinds did
    // or did not arrive.
    if (ev.kind != platform::WindowEventKind::Moved && ev.kind != platform::WindowEventKind::Resized) return;
    auto pos = host().outer_position(label);
    auto size = host().inner_size(label);
    // A failed query, for example while the window is going away, records nothing rather than a
    // wrong geometry.
    if (!pos.ok() || !size.ok()) return;
    std::lock_guard<std::mutex> l(m);
    seen.push_back(Seen{ev.kind, *pos, *size});
  });
  unsigned long xid = open_main("t/plain.html", "glimwade-geometry");
  ASSERT_NE(xid, 0u);

  // Each step is a target geometry plus which event kinds it must raise. The first step changes
  // both position and size from the defaults; the second keeps the position and changes only the
  // size; the third keeps the size and changes only the position.
  struct Step {
    int x, y;
    unsigned w, h;
    bool moves, resizes;
  } steps[] = {
      {123, 87, 700, 500, true, true},
      {123, 87, 720, 510, false, true},  // resized in place
      {200, 150, 720, 510, true, false}, // moved, same size
  };
  for (const auto& s : steps) {
    {
      std::lock_guard<std::mutex> l(m);
      // Emptied before each step, so only this step's events count for both the positive and the
      // negative checks.
      seen.clear();
    }
    x_move_resize(xid, s.x, s.y, s.w, s.h);
    // True only for an event of `kind` whose recorded geometry equals the step's target exactly.
    // Events from the way there, with other values, don't count.
    auto has = [&](platform::WindowEventKind kind) {
      std::lock_guard<std::mutex> l(m);
      for (const auto& e : seen)
        if (e.kind == kind && e.position.x == s.x && e.position.y == s.y && e.size.width == s.w &&
            e.size.height == s.h)
          return true;
      return false;
    };
    if (s.moves) {
      EXPECT_TRUE(eventually([&] { return has(platform::WindowEventKind::Moved); }, 5s)) << s.x << "," << s.y;
    }
    if (s.resizes) {
      EXPECT_TRUE(eventually([&] { return has(platform::WindowEventKind::Resized); }, 5s)) << s.w << "x" << s.h;
    }
    // Gives any wrong-kind event that arrives late time to show up before the negative checks
    // below.
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> l(m);
    for (const auto& e : seen) {
      if (!s.moves) {
        EXPECT_NE(e.kind, platform::WindowEventKind::Moved) << "a resize in place reported a move";
      }
      if (!s.resizes) {
        EXPECT_NE(e.kind, platform::WindowEventKind::Resized) << "a move reported a resize";
      }
    }
  }
  // Queries from another thread see the same geometry.
  std::thread([&] {
    auto pos = host().outer_position("main");
    ASSERT_TRUE(pos.ok());
    EXPECT_EQ(pos->x, 200);
    EXPECT_EQ(pos->y, 150);
  }).join();
}

// Listens to the launcher-entry signal on a connection of its own.
class BadgeListener {
 public:
  // The connection is created while ctx_ is the thread-default context, so its signal callbacks
  // are dispatched only when ctx_ is iterated in wait() or in the destructor. The context is
  // popped at the end, so the caller's default is left as it was.
  BadgeListener() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    // Null when no session bus address can be found; conn_ then stays null and connected() reports
    // false.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      // A separate connection rather than GIO's shared one, so the subscription and its dispatch
      // belong to this listener and its context alone.
      conn_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (conn_)
      sub_ = g_dbus_connection_signal_subscribe(
          conn_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             gpointer self) {
            // Printed with type annotations, which is why the expected texts read "<int64 3>"
            // rather than a bare number.
            gchar* text = g_variant_print(params, TRUE);
            // No lock is needed: this runs only while the test thread itself iterates ctx_.
            static_cast<BadgeListener*>(self)->got_.push_back(text);
            g_free(text);
          },
          this, nullptr);
    g_main_context_pop_thread_default(ctx_);
  }
  // The subscription is dropped and the connection closed before the context is drained, so the
  // sources still pending on ctx_ run or are freed before it is released.
  ~BadgeListener() {
    if (conn_) {
      g_dbus_connection_signal_unsubscribe(conn_, sub_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_unref(ctx_);
  }
  bool connected() const { return conn_ != nullptr; }
  // Waits for `n` signals; gives those seen.
  std::vector<std::string> wait(size_t n, std::chrono::milliseconds t = 5s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (got_.size() < n && std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);
    }
    return got_;
  }
  // The bus needs the match rule before a signal is sent.
  void sync() {
    if (conn_) g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    // The bus daemon handles one connection's messages in order, so a reply to this round trip
    // means the AddMatch the subscription sent earlier has already been handled.
    GVariant* r = conn_ ? g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)
                        : nullptr;
    if (r) g_variant_unref(r);
  }

 private:
  GMainContext* ctx_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint sub_ = 0;
  std::vector<std::string> got_;
};

TEST_F(HostWindow, BadgeIsTheLauncherEntrySignalOfTheDesktopFile) {
  BadgeListener listener;
  ASSERT_TRUE(listener.connected()) << "no session bus";
  // Without this, the first signal could be sent before the bus applies the match rule and would
  // never be seen.
  listener.sync();
  // Called from a thread other than the host's main thread.
  std::thread([&] {
    EXPECT_TRUE(host().set_badge_count(3).ok());
    EXPECT_TRUE(host().set_badge_count(std::nullopt).ok());
  }).join();
  auto got = listener.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "('application://ch.corvanel.glimwade.desktop', {'count': <int64 3>, 'count-visible': <true>})");
  // Clearing the badge (nullopt) sends a count of 0 with count-visible false rather than sending
  // nothing.
  EXPECT_EQ(got[1], "('application://ch.corvanel.glimwade.desktop', {'count': <int64 0>, 'count-visible': <false>})");
}

TEST_F(HostWindow, UserAttentionIsTheUrgencyHintUntilTheWindowIsFocused) {
  unsigned long xid = open_main("t/plain.html", "glimwade-attention");
  ASSERT_NE(xid, 0u);
  // A fresh window must not start out urgent, or the check after the request would prove nothing.
  EXPECT_FALSE(x_urgent(xid));
  std::thread([&] { EXPECT_TRUE(host().request_user_attention("main").ok()); }).join();
  EXPECT_TRUE(eventually([&] { return x_urgent(xid); }, 5s)) << "no urgency hint";
  // Giving the window the focus is what must clear the hint; the test never clears it itself.
  x_focus(xid);
  EXPECT_TRUE(eventually([&] { return !x_urgent(xid); }, 5s)) << "the hint stayed after the window got the focus";
}

TEST_F(HostWindow, StyleSheetsApplyAndPagesAreHtml) {
  open_main("t/style.html", "glimwade-style");
  auto got = status_with("color");
  ASSERT_TRUE(got) << "the page's script did not report";
  // rgb(1, 2, 3) can come only from style.css, so this shows that the linked sheet was loaded and
  // applied.
  EXPECT_EQ(got->args["color"], "rgb(1, 2, 3)") << "the style sheet was not applied";
  EXPECT_EQ(got->args["type"], "text/html");
}

TEST_F(HostWindow, AnswersKeepTheOrderOfTheirKeys) {
  // Replaces the fixture's handler but still records into `rec`, so status_with can find the
  // page's report.
  host().register_command_handler([this](platform::Invocation inv) {
    rec.add_call(Call{inv.command, inv.args, inv.window_label, inv.page_url});
    if (inv.args.contains("ordered")) {
      platform::AnswerJson a;
      // Keys are inserted out of alphabetical order, so a sorted object would show up as alpha,
      // mid, zeta.
      a["zeta"] = 1;
      a["alpha"] = 2;
      a["mid"] = 3;
      inv.respond(a);
      return;
    }
    // Every other call, including the page's report of the keys, is answered with null.
    inv.respond(Json(nullptr));
  });
  open_main("t/order.html", "glimwade-order");
  auto got = status_with("keys");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args["keys"], (Json{"zeta", "alpha", "mid"}));
}

TEST_F(HostWindow, NavigationRulesJudgePagesButNotTheShell) {
  std::mutex m;
  std::vector<std::string> judged, popups;
  auto spec = spec_for("main", platform::WindowUrl::App("t/leave.html"), rec);
  spec.on_navigation = [&](const std::string& url) {
    std::lock_guard<std::mutex> l(m);
    judged.push_back(url);
    // Refuses every page-started navigation; it records each address it judges.
    return false;  // pages may go nowhere
  };
  spec.on_new_window = [&](const std::string& url) {
    std::lock_guard<std::mutex> l(m);
    popups.push_back(url);
    return platform::NewWindowResponse::Deny;
  };
  // The window's own first page is the shell's: it loads although the rule
  // refuses everything.
  ASSERT_TRUE(host().create_window(spec).ok());
  // The page navigates only after this call has been answered, so the navigation check has to come
  // after it.
  ASSERT_TRUE(status_with("leaving"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return !judged.empty() && !popups.empty();
  })) << "the page's navigation or window.open did not reach the hooks";
  // Lets any extra judgments or popups arrive before the exact comparisons below.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(judged, std::vector<std::string>{"glimwade-app://localhost/t/plain.html?by-page"});
    EXPECT_EQ(popups, std::vector<std::string>{"glimwade-app://localhost/t/plain.html?popup"});
  }
  auto current = host().webview_url("main");
  ASSERT_TRUE(current.ok());
  // The refused navigation must leave the page where it was.
  EXPECT_EQ(*current, "glimwade-app://localhost/t/leave.html") << "a refused navigation happened";
  // The shell's own navigation is not judged.
  ASSERT_TRUE(host().navigate("main", "glimwade-app://localhost/t/plain.html?by-shell").ok());
  EXPECT_TRUE(rec.wait_load("main", "by-shell"));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(judged.size(), 1u);
}

// A window shows before its first page starts loading; whatever the shell
// does to it in the meantime comes first.
TEST_F(HostWindow, TheShellsOwnStepsRightAfterCreationWinOverTheFirstPage) {
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/style.html"), rec)).ok());
  // Sent before the first page has started loading.
  ASSERT_TRUE(host().navigate("main", "glimwade-app://localhost/t/plain.html?sent-at-once").ok());
  EXPECT_TRUE(rec.wait_load("main", "sent-at-once"));
  // The first page must not load afterwards and replace the shell's navigation.
  EXPECT_FALSE(rec.wait_load("main", "t/style.html", 500ms)) << "the first page replaced the shell's navigation";
  host().close("main");
  ASSERT_TRUE(eventually([&] { return !host().has_window("main"); }));

  // Closed before its page started: nothing loads, and a new window of the
  // same name gets its own page.
  rec.clear();
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/style.html"), rec)).ok());
  // Closed before its first page could start loading.
  host().close("main");
  ASSERT_TRUE(eventually([&] { return !host().has_window("main"); }));
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/plain.html"), rec)).ok());
  EXPECT_TRUE(rec.wait_load("main", "t/plain.html"));
  EXPECT_FALSE(rec.wait_load("main", "t/style.html", 500ms));
  // style.js reports a 'color' status whenever style.html runs, so none arriving means the closed
  // window's page never ran.
  EXPECT_FALSE(rec.wait_call([](const Call& c) { return c.args.contains("color"); }, 100ms));
  auto current = host().webview_url("main");
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, "glimwade-app://localhost/t/plain.html");
}

TEST_F(HostWindow, ScriptsWithoutAUsersActionOpenNothingOutside) {
  std::mutex m;
  std::vector<std::string> judged, opened;
  // Stands in for the system opener; every address handed to it is recorded instead of being
  // opened.
  platform::set_open_with_system_hook([&](const std::string& text) {
    std::lock_guard<std::mutex> l(m);
    opened.push_back(text);
  });
  // Rules that hand every address to the system, as the shell's do for
  // outside addresses.
  auto spec = spec_for("main", platform::WindowUrl::App("t/outside.html"), rec);
  spec.on_navigation = [&](const std::string& url) {
    {
      std::lock_guard<std::mutex> l(m);
      judged.push_back(url);
    }
    // Both rules pass every address on, so an empty record at the end means open_with_system
    // itself declined, since the page acted without a user's action.
    platform::open_with_system(url);
    return false;
  };
  spec.on_new_window = [&](const std::string& url) {
    {
      std::lock_guard<std::mutex> l(m);
      judged.push_back(url);
    }
    platform::open_with_system(url);
    return platform::NewWindowResponse::Deny;
  };
  ASSERT_TRUE(host().create_window(spec).ok());
  ASSERT_TRUE(status_with("leaving"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m);
    // Two judgments are expected: one from window.open and one from the navigation.
    return judged.size() == 2;
  })) << "the page's navigation or window.open did not reach the rules";
  std::this_thread::sleep_for(300ms);
  // Reset after the wait, so a late call still lands in `opened` before the check.
  platform::set_open_with_system_hook(nullptr);
  std::lock_guard<std::mutex> l(m);
  EXPECT_TRUE(opened.empty()) << "opened without a click: " << ::testing::PrintToString(opened);
}

// ---- a start without a session bus ----------------------------------------

// Runs only inside the child process that the test below starts.
TEST(NoSessionBus, ChildStartsAndShowsAPage) {
  // The parent test below sets this variable for the child process only; anywhere else the test is
  // skipped.
  if (!getenv("GLIMWADE_TEST_NO_BUS")) GTEST_SKIP() << "runs in the child process only";
  start_watchdog(60);
  bool setup_ran = false;
  gtk::HostConfig cfg;
  // Built directly, because this process runs its own host instead of the suite's shared one.
  cfg.context = std::make_shared<AppContext>(build_app_context(test_store(kPages), app_command_list()));
  // run_host takes argv as mutable strings, so static arrays are passed.
  static char a0[] = "glimwade";
  static char* argv[] = {a0, nullptr};
  // Blocks until the host exits and gives its exit code; the setup callback runs once the host is
  // up.
  int code = gtk::run_host(
      cfg,
      [&](platform::WindowHost& h) {
        setup_ran = true;
        (void)h.set_badge_count(2);  // no bus: nothing to send to, no harm
        platform::WindowSpec s;
        s.label = "main";
        s.url = platform::WindowUrl::App("t/plain.html");
        s.on_page_load = [&h](const std::string&, const std::string&, platform::PageLoadEvent ev) {
          // Exit code 7 can only come from this Finished event, so code 7 shows that the page
          // really loaded.
          if (ev == platform::PageLoadEvent::Finished) h.exit(7);
        };
        EXPECT_TRUE(h.create_window(s).ok());
      },
      nullptr, 1, argv);
  EXPECT_TRUE(setup_ran);
  EXPECT_EQ(code, 7) << "the page did not load";
}

TEST(NoSessionBus, TheApplicationStillStarts) {
  if (getenv("GLIMWADE_TEST_NO_BUS")) GTEST_SKIP();
  auto start = std::chrono::steady_clock::now();
  // Reruns this test binary filtered to the child test, with a session bus address that leads
  // nowhere.
  int status = run_self("NoSessionBus.ChildStartsAndShowsAPage",
                        {{"GLIMWADE_TEST_NO_BUS", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  // Status 0 means the child's test passed, including its own checks on setup_ran and the exit
  // code.
  EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
  // Also shows the start did not hang waiting for the missing bus.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace glimwade::test

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace glimwade::test {
namespace {


// XSync makes sure the request has reached the X server before the display is closed. ASSERT_NE in
// this void function only returns from it early.
void x_move_resize(unsigned long xid, int x, int y, unsigned w, unsigned h) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XMoveResizeWindow(d, xid, x, y, w, h);
  XSync(d, False);
  XCloseDisplay(d);
}

bool x_urgent(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XWMHints* hints = XGetWMHints(d, xid);
  // Urgent only when the window has WM hints and their flags include the urgency bit. No hints at
  // all counts as not urgent.
  bool urgent = hints && (hints->flags & XUrgencyHint);
  if (hints) XFree(hints);
  XCloseDisplay(d);
  return urgent;
}

// Focus returns to the parent window if this one goes away; CurrentTime asks for the focus at
// once.
void x_focus(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetInputFocus(d, xid, RevertToParent, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace glimwade::test
