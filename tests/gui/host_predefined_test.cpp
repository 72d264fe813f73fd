// The GTK host's predefined menu items, activated through the actions the
// menu registers: the About dialog with the item's metadata, the edit
// commands between a page and the desktop clipboard, the window items as a
// window manager receives and applies them, Close Window through the window
// hook; and restart(), which starts this executable again.
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host_test_util.h"
#include "x11_windows.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "test_env.h"
#include "util/files.h"

namespace glimwade::test {
namespace {

using platform::MenuNode;
using platform::PredefinedItem;

// X11 helpers, defined at the end of the file (after the X11 headers, whose
// macros clash with the shell's names). Windows are found by their title.

// Stands in for the window manager that Xvfb lacks, on a connection of its
// own: it records the state requests windows send to the root window (the
// minimize request, _NET_WM_STATE changes) and applies them as a window
// manager does (a minimized window is unmapped, a state change rewrites the
// window's _NET_WM_STATE), so the toolkit reports the new state.
class StandInWm {
 public:
  StandInWm();
  ~StandInWm();
  bool ok() const { return display_ != nullptr; }
  // The requests seen for a window, in order: "iconify", or "add", "remove"
  // or "toggle" followed by the state atoms' names.
  std::vector<std::string> requests(unsigned long xid) {
    std::lock_guard<std::mutex> l(m_);
    return seen_[xid];
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    seen_.clear();
  }

 private:
  void loop();
  void record(unsigned long xid, std::string what) {
    std::lock_guard<std::mutex> l(m_);
    seen_[xid].push_back(std::move(what));
  }
  void* display_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<unsigned long, std::vector<std::string>> seen_;
  std::thread thread_;
};

const std::map<std::string, std::string> kPages = {
    {"/t/plain.html", "<!doctype html><body>plain</body>"},
    {"/t/edit.html",
     "<!doctype html><body><p id=\"src\">words to copy</p><input id=\"in\" value=\"\">"
     "<textarea id=\"area\">keep CUT keep</textarea></body>"},
};

const char* kMaxVert = "_NET_WM_STATE_MAXIMIZED_VERT";
const char* kMaxHorz = "_NET_WM_STATE_MAXIMIZED_HORZ";
const char* kFull = "_NET_WM_STATE_FULLSCREEN";

// Runs `fn` on the host's main thread (the loop that owns the default main
// context) and gives its result; none when the loop did not answer.
template <typename T>
std::optional<T> on_main(std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  auto* boxed = new std::function<void()>([promise, fn] { promise->set_value(fn()); });
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  if (fut.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// Activates an application action ("app.<name>", as the menu names it) the
// way the menu bar does; false when it is not there or disabled.
bool activate(const std::string& detailed) {
  if (detailed.rfind("app.", 0) != 0) return false;
  const std::string action = detailed.substr(4);
  auto r = on_main<bool>([action] {
    GActionGroup* app = G_ACTION_GROUP(g_application_get_default());
    if (!app || !g_action_group_has_action(app, action.c_str()) ||
        !g_action_group_get_action_enabled(app, action.c_str()))
      return false;
    g_action_group_activate_action(app, action.c_str(), nullptr);
    return true;
  });
  return r && *r;
}

// The desktop clipboard's text, read on the main thread.
std::optional<std::string> clipboard_text() {
  using Box = std::shared_ptr<std::promise<std::optional<std::string>>>;
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto fut = promise->get_future();
  on_main<bool>([promise] {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer d) {
          auto* box = static_cast<Box*>(d);
          (*box)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
          delete box;
        },
        new Box(promise));
    return true;
  });
  if (fut.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// The menu bar as shown: (label, action) of every item, depth first.
void shown_items(GMenuModel* model, std::vector<std::pair<std::string, std::string>>& out) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    gchar* label = nullptr;
    gchar* action = nullptr;
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
    if (action) out.emplace_back(label ? label : "", action);
    g_free(label);
    g_free(action);
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU})
      if (GMenuModel* sub = g_menu_model_get_item_link(model, i, link)) {
        shown_items(sub, out);
        g_object_unref(sub);
      }
  }
}

void collect_widgets(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (GTK_IS_CONTAINER(w))
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* child, gpointer d) { collect_widgets(child, *static_cast<std::vector<GtkWidget*>*>(d)); },
        &out);
}

// What an open About dialog shows.
struct AboutSeen {
  int dialogs = 0;
  std::string name, version, copyright, website, website_label, comments;
  std::vector<std::string> authors;
  std::vector<std::string> credits_page;  // the texts of its credits page
  int logo_width = 0;
  std::string transient_for;              // the title of its parent window
};

// Reads the open About dialogs (main thread) and closes them.
AboutSeen read_about_dialogs() {
  auto seen = on_main<AboutSeen>([] {
    AboutSeen s;
    GList* tops = gtk_window_list_toplevels();
    std::vector<GtkWidget*> dialogs;
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        dialogs.push_back(GTK_WIDGET(l->data));
    g_list_free(tops);
    s.dialogs = int(dialogs.size());
    if (dialogs.empty()) return s;
    GtkAboutDialog* a = GTK_ABOUT_DIALOG(dialogs[0]);
    auto text = [](const gchar* t) { return std::string(t ? t : ""); };
    s.name = text(gtk_about_dialog_get_program_name(a));
    s.version = text(gtk_about_dialog_get_version(a));
    s.copyright = text(gtk_about_dialog_get_copyright(a));
    s.website = text(gtk_about_dialog_get_website(a));
    s.website_label = text(gtk_about_dialog_get_website_label(a));
    s.comments = text(gtk_about_dialog_get_comments(a));
    if (const gchar* const* authors = gtk_about_dialog_get_authors(a))
      for (; *authors; ++authors) s.authors.push_back(*authors);
    if (GdkPixbuf* logo = gtk_about_dialog_get_logo(a)) s.logo_width = gdk_pixbuf_get_width(logo);
    if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(a))) s.transient_for = text(gtk_window_get_title(parent));
    // The credits page is filled when it is first shown.
    std::vector<GtkWidget*> all;
    collect_widgets(GTK_WIDGET(a), all);
    for (GtkWidget* w : all) {
      if (!GTK_IS_STACK(w)) continue;
      GtkWidget* page = gtk_stack_get_child_by_name(GTK_STACK(w), "credits");
      if (!page) continue;
      gtk_stack_set_visible_child(GTK_STACK(w), page);
      std::vector<GtkWidget*> texts;
      collect_widgets(page, texts);
      for (GtkWidget* t : texts)
        if (GTK_IS_LABEL(t)) s.credits_page.push_back(text(gtk_label_get_text(GTK_LABEL(t))));
    }
    for (GtkWidget* d : dialogs) gtk_widget_destroy(d);
    return s;
  });
  return seen ? *seen : AboutSeen{};
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The menu bar of these tests: every predefined item, About with `about`.
std::vector<MenuNode> predefined_bar(const MenuNode& about) {
  return {
      MenuNode::Submenu("", "GlimWade",
                        {about, MenuNode::Predefined(PredefinedItem::Services), MenuNode::Separator(),
                         MenuNode::Predefined(PredefinedItem::Hide, "Hide GlimWade"),
                         MenuNode::Predefined(PredefinedItem::HideOthers), MenuNode::Predefined(PredefinedItem::ShowAll)}),
      MenuNode::Submenu("", "File", {MenuNode::Predefined(PredefinedItem::CloseWindow)}),
      MenuNode::Submenu("", "Edit",
                        {MenuNode::Predefined(PredefinedItem::Cut), MenuNode::Predefined(PredefinedItem::Copy),
                         MenuNode::Predefined(PredefinedItem::Paste)}),
      MenuNode::Submenu("", "View", {MenuNode::Predefined(PredefinedItem::Fullscreen)}),
      MenuNode::Submenu("", "Window",
                        {MenuNode::Predefined(PredefinedItem::Minimize), MenuNode::Predefined(PredefinedItem::Maximize)}),
  };
}

class HostPredefined : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_watchdog(150);
    HostRunner::instance().start(test_store(kPages));
  }
  static void TearDownTestSuite() { HostRunner::instance().stop(); }
  void SetUp() override {
    host().register_command_handler(recording_handler(rec));
    ASSERT_TRUE(host().menu().set_menu_bar(predefined_bar(MenuNode::Predefined(PredefinedItem::About))).ok());
  }
  void TearDown() override {
    host().on_window_event(nullptr);
    for (const char* label : {"main", "other"}) {
      if (!host().has_window(label)) continue;
      host().close(label);
      EXPECT_TRUE(eventually([&] { return !host().has_window(label); }));
    }
  }
  platform::WindowHost& host() { return HostRunner::instance().host(); }

  // Opens a window on an app page with a title of its own; gives its X window.
  unsigned long open(const std::string& label, const std::string& page, const std::string& title) {
    auto spec = spec_for(label, platform::WindowUrl::App(page), rec);
    spec.title = title;
    EXPECT_TRUE(host().create_window(spec).ok());
    EXPECT_TRUE(rec.wait_load(label, page));
    unsigned long xid = 0;
    EXPECT_TRUE(eventually([&] { return (xid = find_x_window(title)) != 0; })) << "no X window titled " << title;
    return xid;
  }

  // Gives a window the focus and waits until it keeps it (without a window
  // manager a window that has just been mapped may lose it once more).
  void focus(const std::string& label) {
    auto focused = [&] {
      auto f = host().is_focused(label);
      return f.ok() && *f;
    };
    bool kept = false;
    for (int attempt = 0; attempt < 10 && !kept; ++attempt) {
      ASSERT_TRUE(host().set_focus(label).ok());
      kept = eventually(focused, 2s) && !eventually([&] { return !focused(); }, 300ms);
    }
    EXPECT_TRUE(kept) << label << " did not keep the focus";
  }

  // Evaluates `expr` in the page of "main" and gives its value, reported
  // through the page API.
  std::optional<Json> page_value(const std::string& expr) {
    int id = ++probe_;
    std::string script = "window.glimwadeHost.invoke('status', {probe: " + std::to_string(id) + ", value: (" + expr +
                         ")});";
    if (!host().eval_script("main", script).ok()) return std::nullopt;
    auto c = rec.wait_call(
        [&](const Call& c) { return c.command == "status" && c.args.contains("probe") && c.args["probe"] == id; }, 5s);
    if (!c) return std::nullopt;
    return c->args["value"];
  }

  bool page_value_becomes(const std::string& expr, const Json& want) {
    return eventually([&] { return page_value(expr) == want; }, 5s);
  }

  Recorder rec;
  int probe_ = 0;
};

TEST_F(HostPredefined, OnlyTheItemsTheDesktopHasAreShown) {
  auto items = on_main<std::vector<std::pair<std::string, std::string>>>([] {
    std::vector<std::pair<std::string, std::string>> out;
    if (GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default())))
      shown_items(bar, out);
    return out;
  });
  ASSERT_TRUE(items);
  std::vector<std::pair<std::string, std::string>> want = {
      {"About GlimWade", "app.predef-about"},  {"Hide GlimWade", "app.predef-hide"},
      {"Close Window", "app.predef-close-window"}, {"Cut", "app.predef-cut"},
      {"Copy", "app.predef-copy"},             {"Paste", "app.predef-paste"},
      {"Toggle Full Screen", "app.predef-fullscreen"}, {"Minimize", "app.predef-minimize"},
      {"Maximize", "app.predef-maximize"},
  };
  EXPECT_EQ(*items, want);
  for (const char* absent : {"app.predef-services", "app.predef-hide-others", "app.predef-show-all"}) {
    EXPECT_FALSE(activate(absent)) << absent;
  }
}

TEST_F(HostPredefined, AboutOpensADialogWithTheItemsMetadata) {
  TempDir dir;
  // A 256-pixel icon: the dialog shows it scaled to its logo size.
  std::string icon = dir / "icon.png";
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
  gdk_pixbuf_fill(pixels, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pixels, icon.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixels);

  auto app_item = about_menu_item(host());
  ASSERT_TRUE(app_item.ok());
  MenuNode full = MenuNode::Predefined(PredefinedItem::About);
  full.about = platform::AboutMetadata{
      "Test_App", "9.8.7", "© 2031 Someone", "https://example.test/about", "example.test",
      {"Ann Author", "Bo Builder"}, "One comment line.", "first credit\n\nsecond credit", icon};

  struct Case {
    const char* what;
    MenuNode item;
    std::string label;  // the item's menu label (underscores doubled: shown literally)
    std::vector<std::string> credits;
    int logo_width;     // 0: not checked
  } cases[] = {
      {"the application's own item", *app_item, "About GlimWade",
       {kMakerDomain, kFontCredit}, 0},
      {"every field set", full, "About Test__App", {"Ann Author", "Bo Builder", "first credit", "second credit"}, 128},
  };
  open("main", "t/plain.html", "glimwade-about-parent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host().menu().set_menu_bar(predefined_bar(c.item)).ok());
    auto shown = on_main<std::string>([] {
      std::vector<std::pair<std::string, std::string>> out;
      shown_items(gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default())), out);
      return out.empty() ? std::string() : out[0].first;
    });
    EXPECT_EQ(shown, c.label);
    focus("main");
    ASSERT_TRUE(activate("app.predef-about"));
    AboutSeen seen;
    EXPECT_TRUE(eventually([&] { return (seen = read_about_dialogs()).dialogs > 0; }, 5s)) << "no About dialog";
    EXPECT_EQ(seen.dialogs, 1);
    const auto& meta = *c.item.about;
    EXPECT_EQ(seen.name, meta.name);
    EXPECT_EQ(seen.version, meta.version);
    EXPECT_EQ(seen.copyright, meta.copyright);
    EXPECT_EQ(seen.website, meta.website);
    EXPECT_EQ(seen.website_label, meta.website_label);
    EXPECT_EQ(seen.comments, meta.comments);
    EXPECT_EQ(seen.authors, meta.authors);
    for (const auto& line : c.credits) EXPECT_TRUE(contains(seen.credits_page, line)) << "credits lack " << line;
    if (c.logo_width) {
      EXPECT_EQ(seen.logo_width, c.logo_width);
    }
    EXPECT_EQ(seen.transient_for, "glimwade-about-parent");
  }
  // The application's item carries the application's identity.
  EXPECT_EQ(app_item->about->name, "GlimWade");
  EXPECT_EQ(app_item->about->version, "0.6.3");
}

TEST_F(HostPredefined, EditCommandsMoveTextBetweenThePageAndTheDesktopClipboard) {
  open("main", "t/edit.html", "glimwade-edit");
  focus("main");

  // Paste: the desktop clipboard into the focused input.
  const std::string pasted = "from the desktop ✓";
  ASSERT_TRUE(host().set_clipboard_text(pasted).ok());
  ASSERT_TRUE(page_value("(document.getElementById('in').focus(), document.activeElement.id)"));
  ASSERT_TRUE(activate("app.predef-paste"));
  EXPECT_TRUE(page_value_becomes("document.getElementById('in').value", pasted))
      << "input holds " << page_value("document.getElementById('in').value").value_or(Json()).dump();

  // Copy: the page's selection onto the clipboard, the page unchanged.
  ASSERT_TRUE(page_value(
      "(function () { var r = document.createRange(); r.selectNodeContents(document.getElementById('src'));"
      " var s = getSelection(); s.removeAllRanges(); s.addRange(r); return s.toString(); })()"));
  ASSERT_TRUE(activate("app.predef-copy"));
  EXPECT_TRUE(eventually([&] { return clipboard_text() == "words to copy"; }, 5s))
      << "clipboard holds " << clipboard_text().value_or("(nothing)");
  EXPECT_EQ(page_value("document.getElementById('src').textContent"), Json("words to copy"));

  // Cut: the selection in a text field moves to the clipboard.
  ASSERT_TRUE(page_value(
      "(function () { var a = document.getElementById('area'); a.focus(); a.setSelectionRange(5, 9);"
      " return a.value.substring(5, 9); })()") == Json("CUT "));
  ASSERT_TRUE(activate("app.predef-cut"));
  EXPECT_TRUE(page_value_becomes("document.getElementById('area').value", "keep keep"));
  EXPECT_TRUE(eventually([&] { return clipboard_text() == "CUT "; }, 5s))
      << "clipboard holds " << clipboard_text().value_or("(nothing)");
}

TEST_F(HostPredefined, WindowItemsActOnTheFocusedWindowOnly) {
  StandInWm wm;
  ASSERT_TRUE(wm.ok());
  unsigned long main_x = open("main", "t/plain.html", "glimwade-states-main");
  unsigned long other_x = open("other", "t/plain.html", "glimwade-states-other");
  ASSERT_NE(main_x, 0u);
  ASSERT_NE(other_x, 0u);
  focus("main");

  auto state = [&](const std::string& label) {
    auto mx = host().is_maximized(label), fs = host().is_fullscreen(label), mn = host().is_minimized(label);
    EXPECT_TRUE(mx.ok() && fs.ok() && mn.ok());
    return std::string(mx.ok() && *mx ? "maximized " : "") + (fs.ok() && *fs ? "fullscreen " : "") +
           (mn.ok() && *mn ? "minimized " : "");
  };
  // In order: each step starts from the state the one before left.
  struct Step {
    const char* action;
    std::string request;  // what the window manager receives
    std::string state;    // the window's state afterwards
  } steps[] = {
      {"app.predef-maximize", std::string("add ") + kMaxVert + " " + kMaxHorz, "maximized "},
      {"app.predef-maximize", std::string("remove ") + kMaxVert + " " + kMaxHorz, ""},
      {"app.predef-fullscreen", std::string("add ") + kFull, "fullscreen "},
      {"app.predef-fullscreen", std::string("remove ") + kFull, ""},
      {"app.predef-minimize", "iconify", "minimized "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.action) + " -> " + s.request);
    wm.clear();
    ASSERT_TRUE(activate(s.action));
    EXPECT_TRUE(eventually([&] { return contains(wm.requests(main_x), s.request); }, 5s))
        << "requests seen: " << testing::PrintToString(wm.requests(main_x));
    EXPECT_TRUE(eventually([&] { return state("main") == s.state; }, 5s)) << "state: " << state("main");
  }
  EXPECT_TRUE(wm.requests(other_x).empty()) << testing::PrintToString(wm.requests(other_x));
  EXPECT_EQ(state("other"), "");

  // Hide minimizes too.
  wm.clear();
  focus("other");
  ASSERT_TRUE(activate("app.predef-hide"));
  EXPECT_TRUE(eventually([&] { return contains(wm.requests(other_x), "iconify"); }, 5s));
  EXPECT_TRUE(eventually([&] { return state("other") == "minimized "; }, 5s)) << "state: " << state("other");

  // With no window focused the items do nothing.
  wm.clear();
  auto focused = [&](const char* label) {
    auto f = host().is_focused(label);
    return f.ok() && *f;
  };
  EXPECT_TRUE(eventually([&] { return !focused("main") && !focused("other"); }, 5s));
  ASSERT_TRUE(activate("app.predef-maximize"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wm.requests(main_x).empty());
  EXPECT_TRUE(wm.requests(other_x).empty());
}

TEST_F(HostPredefined, CloseWindowIsACloseRequestTheHookMayPrevent) {
  struct Case {
    bool prevent;
    bool closes;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prevent ? "prevented" : "allowed");
    std::mutex m;
    std::vector<std::string> requests;
    host().on_window_event([&](const std::string& label, const platform::WindowEvent& ev) {
      if (ev.kind != platform::WindowEventKind::CloseRequested) return;
      {
        std::lock_guard<std::mutex> l(m);
        requests.push_back(label);
      }
      if (c.prevent) ev.prevent_close();
    });
    if (!host().has_window("main")) open("main", "t/plain.html", "glimwade-close-main");
    if (!host().has_window("other")) open("other", "t/plain.html", "glimwade-close-other");
    focus("main");
    ASSERT_TRUE(activate("app.predef-close-window"));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> l(m);
      return !requests.empty();
    }, 5s)) << "no close request reached the hook";
    if (c.closes) {
      EXPECT_TRUE(eventually([&] { return !host().has_window("main"); }, 5s)) << "the window stayed";
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(host().has_window("main")) << "a prevented close closed the window";
    }
    EXPECT_TRUE(host().has_window("other")) << "an unfocused window was closed";
    host().on_window_event(nullptr);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(requests, std::vector<std::string>{"main"});
  }
}

// ---- restart ----------------------------------------------------------------

// This process's arguments as the system started it.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

void append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// Runs only inside the child process that the test below starts: the first
// start asks for the restart from a thread of its own once its page has
// loaded (with GLIMWADE_TEST_RESTART_REPLACE, after putting a new copy of
// its program file in place, as an installed update does); the second start
// ends with code 9.
TEST(HostRestart, ChildRestartsOnce) {
  const char* dir = getenv("GLIMWADE_TEST_RESTART_DIR");
  if (!dir) GTEST_SKIP() << "runs in the child process only";
  start_watchdog(60);
  const std::string log = std::string(dir) + "/log";
  auto before = read_file(log);
  int start = 1;
  if (before.ok())
    for (size_t at = 0; (at = before->find("start", at)) != std::string::npos; ++at) ++start;
  std::string joined;
  static std::vector<std::string> args = own_arguments();
  static std::vector<char*> argv;
  for (auto& a : args) {
    joined += (joined.empty() ? "" : " ") + a;
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  append_line(log, "start " + joined);
  if (start == 1 && getenv("GLIMWADE_TEST_RESTART_REPLACE")) {
    const std::string self = args[0];
    std::error_code ec;
    std::filesystem::copy_file(self, self + ".new", ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::permissions(self + ".new", std::filesystem::perms::owner_all, ec);
    std::filesystem::rename(self + ".new", self, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  gtk::HostConfig cfg;
  cfg.context = std::make_shared<AppContext>(build_app_context(test_store(kPages), app_command_list()));
  int code = gtk::run_host(
      cfg,
      [&](platform::WindowHost& h) {
        append_line(log, "setup");
        platform::WindowSpec s;
        s.label = "main";
        s.url = platform::WindowUrl::App("t/plain.html");
        s.on_page_load = [&h, start](const std::string&, const std::string&, platform::PageLoadEvent ev) {
          if (ev != platform::PageLoadEvent::Finished) return;
          if (start == 1)
            std::thread([&h] { h.restart(); }).join();
          else
            h.exit(9);
        };
        EXPECT_TRUE(h.create_window(s).ok());
      },
      [&](int c) { append_line(log, "exit hook " + std::to_string(c)); }, int(args.size()), argv.data());
  append_line(log, "returned " + std::to_string(code));
  EXPECT_EQ(code, 9);
}

TEST(HostRestart, RestartRunsTheExitHookAndStartsAgainWithTheSameArguments) {
  if (getenv("GLIMWADE_TEST_RESTART_DIR")) GTEST_SKIP();
  struct Case {
    const char* what;
    bool replaced;
  } cases[] = {{"the same program file", false}, {"a program file replaced while running", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A copy of this binary of the test's own, which the child may replace.
    const std::string program = dir / "restarting-app";
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), program);
    std::map<std::string, std::optional<std::string>> env = {{"GLIMWADE_TEST_RESTART_DIR", dir.path()}};
    if (c.replaced) env["GLIMWADE_TEST_RESTART_REPLACE"] = "1";
    int status = run_self("HostRestart.ChildRestartsOnce", env, "", program);
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    auto log = read_file(dir / "log");
    ASSERT_TRUE(log.ok()) << "the child wrote nothing";
    std::vector<std::string> lines;
    std::istringstream in(*log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    const std::string first = lines[0];
    EXPECT_EQ(first, "start " + program + " --gtest_filter=HostRestart.ChildRestartsOnce");
    // The first run never returns: its loop ends after the exit hook and the
    // program starts in its place, with the same arguments.
    std::vector<std::string> want = {first, "setup", "exit hook 0", first, "setup", "exit hook 9", "returned 9"};
    EXPECT_EQ(lines, want);
  }
}

}  // namespace
}  // namespace glimwade::test

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace glimwade::test {
namespace {


StandInWm::StandInWm() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  // Requests are sent to the root window for whoever watches its
  // substructure; watching (not redirecting) leaves maps and moves alone.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  display_ = d;
  thread_ = std::thread([this] { loop(); });
}

StandInWm::~StandInWm() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void StandInWm::loop() {
  Display* d = static_cast<Display*>(display_);
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  const Atom net_state = XInternAtom(d, "_NET_WM_STATE", False);
  while (!stop_) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 50);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != ClientMessage) continue;
    const Window w = ev.xclient.window;
    if (ev.xclient.message_type == change_state && ev.xclient.data.l[0] == IconicState) {
      record(w, "iconify");
      XUnmapWindow(d, w);
      XFlush(d);
      continue;
    }
    if (ev.xclient.message_type != net_state) continue;
    const long action = ev.xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
    std::string text = action == 0 ? "remove" : action == 1 ? "add" : "toggle";
    std::vector<Atom> asked;
    for (int i = 1; i <= 2; ++i) {
      Atom a = Atom(ev.xclient.data.l[i]);
      if (a == 0) continue;
      asked.push_back(a);
      char* name = XGetAtomName(d, a);
      text += std::string(" ") + (name ? name : "?");
      if (name) XFree(name);
    }
    record(w, text);
    std::vector<Atom> state;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_state, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data) {
      if (format == 32)
        for (unsigned long i = 0; i < n; ++i) state.push_back(reinterpret_cast<Atom*>(data)[i]);
      XFree(data);
    }
    for (Atom a : asked) {
      auto at = std::find(state.begin(), state.end(), a);
      bool has = at != state.end();
      bool want = action == 1 || (action == 2 && !has);
      if (want && !has) state.push_back(a);
      if (!want && has) state.erase(at);
    }
    XChangeProperty(d, w, net_state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state.data()),
                    int(state.size()));
    XFlush(d);
  }
}

}  // namespace
}  // namespace glimwade::test
