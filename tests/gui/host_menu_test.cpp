// The GTK host's menu bar with real key presses (XTest), window messages and
// queries from another thread, and the end of the loop.
#include "host_test_util.h"
#include "platform/gtk/gtk_menu.h"

namespace glimwade::test {
namespace {

using platform::MenuNode;
using platform::PredefinedItem;

class HostMenu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_watchdog(120);
    HostRunner::instance().start(AssetStore::embedded());
  }
  static void TearDownTestSuite() { HostRunner::instance().stop(); }
  // Each test gets a fresh fixture and so a fresh `rec`, while the host is shared by the whole
  // suite; re-registering the handler here points the host's commands at this test's Recorder.
  void SetUp() override { host().register_command_handler(recording_handler(rec)); }
  platform::WindowHost& host() { return HostRunner::instance().host(); }

  // Menu activations become notes prefixed "menu:", so activating the item "test.item" leaves the
  // note "menu:test.item" that the tests wait for.
  void record_menu() {
    host().menu().on_menu_event([this](const std::string& id) { rec.add_note("menu:" + id); });
  }
  Recorder rec;
};

// Key symbols (X11 keysym values).
constexpr unsigned long kControl = 0xffe3, kShift = 0xffe1, kKeyK = 0x006b;
// Presses a key with modifiers through XTest (defined at the end of the file,
// after the X11 headers, whose macros clash with the shell's names).
void press_keys(const std::vector<unsigned long>& modifiers, unsigned long key);

// CmdOrCtrl turns into <Control>, letters are lowercased and punctuation keys are spelled out.
// "CmdOrCtrl++" and "CmdOrCtrl+Plus" both give "<Control>plus", and modifiers keep their order. An
// unknown modifier or key empties the whole result rather than dropping only that part.
TEST(MenuAccelerators, TextsBecomeGtkAccelerators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CmdOrCtrl+Shift+O", "<Control><Shift>o"}, {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Q", "<Control>q"},               {"Alt+F4", "<Alt>F4"},
      {"CmdOrCtrl+Plus", "<Control>plus"},         {"CmdOrCtrl++", "<Control>plus"},
      {"Shift+CmdOrCtrl+R", "<Shift><Control>r"},  {"CmdOrCtrl+Escape", "<Control>Escape"},
      {"", ""},                                    {"Hyper+K", ""},
      {"CmdOrCtrl+NoSuchKey", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk::gtk_accelerator(c.in), c.out) << c.in;
  // A doubled underscore makes GTK show one underscore instead of treating it as a mnemonic
  // marker.
  EXPECT_EQ(gtk::literal_label("Open_Recent"), "Open__Recent");
}

TEST_F(HostMenu, AcceleratorReachesTheMenuHandlerAndDisabledItemsStayQuiet) {
  record_menu();
  // The first submenu has an empty id; it is reached later as "#0", where its four children count
  // the separator and Services too.
  std::vector<MenuNode> bar = {
      MenuNode::Submenu("", "GlimWade",
                        {MenuNode::Predefined(PredefinedItem::About), MenuNode::Separator(),
                         MenuNode::Item("test.item", "Do_It", true, "CmdOrCtrl+Shift+K"),
                         MenuNode::Predefined(PredefinedItem::Services)}),
      MenuNode::Submenu("edit", "Edit",
                        {MenuNode::Predefined(PredefinedItem::Cut), MenuNode::Predefined(PredefinedItem::Copy),
                         MenuNode::Predefined(PredefinedItem::Paste)}),
      MenuNode::Submenu("recent", "Open Recent"),
  };
  ASSERT_TRUE(host().menu().set_menu_bar(bar).ok());
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("index.html"), rec)).ok());
  ASSERT_TRUE(rec.wait_load("main", "index.html"));
  host().set_focus("main");
  // set_focus is not awaited, so the pause gives the focus time to land before the XTest keys
  // arrive.
  std::this_thread::sleep_for(300ms);

  // Control+Shift+K matches the "CmdOrCtrl+Shift+K" given to test.item.
  press_keys({kControl, kShift}, kKeyK);
  EXPECT_TRUE(rec.wait_note("menu:test.item", 5s)) << "the accelerator did not reach the menu handler";

  // Edits from another thread are queued; queries wait for the answer.
  std::thread([&] {
    EXPECT_TRUE(host().menu().set_enabled("test.item", false).ok());
    EXPECT_TRUE(host().menu().append("recent", MenuNode::Item("recent.1", "Site_A")).ok());
    EXPECT_TRUE(host().menu().set_text("recent.1", "Site B").ok());
  }).join();
  EXPECT_TRUE(host().menu().find_item("recent.1"));
  // Only "recent.1" was appended, so "recent.2" is not found.
  EXPECT_FALSE(host().menu().find_item("recent.2"));
  auto items = host().menu().items("recent");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  // The item was appended as "Site_A" and renamed on the other thread, so the query sees the new
  // text.
  EXPECT_EQ((*items)[0].text, "Site B");
  auto top = host().menu().items("#0");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->size(), 4u);
  // An unknown id gives an error, not an empty list.
  EXPECT_FALSE(host().menu().items("nothing").ok());

  // Clearing drops the note from the first press, which would otherwise satisfy the next wait. The
  // shorter wait suits a check for absence.
  rec.clear();
  press_keys({kControl, kShift}, kKeyK);
  EXPECT_FALSE(rec.wait_note("menu:test.item", 700ms)) << "a disabled item was activated";
  ASSERT_TRUE(host().menu().set_enabled("test.item", true).ok());
  press_keys({kControl, kShift}, kKeyK);
  EXPECT_TRUE(rec.wait_note("menu:test.item", 5s));

  // A removed item's accelerator does nothing any more.
  ASSERT_TRUE(host().menu().remove("test.item").ok());
  // The press after re-enabling left a note, so it is cleared again.
  rec.clear();
  press_keys({kControl, kShift}, kKeyK);
  EXPECT_FALSE(rec.wait_note("menu:test.item", 700ms));
}

TEST_F(HostMenu, WindowMessagesAndQueriesFromAnotherThread) {
  // The host and its windows outlive each test, so "main" may already exist from the test before.
  if (!host().has_window("main")) {
    ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("index.html"), rec)).ok());
  }
  // A second window with a label already in use is refused.
  EXPECT_FALSE(host().create_window(spec_for("main", platform::WindowUrl::App("index.html"), rec)).ok());
  std::thread([&] {
    auto visible = host().is_visible("main");
    ASSERT_TRUE(visible.ok());
    EXPECT_TRUE(*visible);
    EXPECT_TRUE(host().hide("main").ok());
    // Hiding does not take effect at once, so the state is polled. ok() is checked before the
    // value is read.
    EXPECT_TRUE(eventually([&] { return host().is_visible("main").ok() && !*host().is_visible("main"); }));
    EXPECT_TRUE(host().show("main").ok());
    EXPECT_TRUE(eventually([&] { return *host().is_visible("main"); }));
    auto size = host().inner_size("main");
    ASSERT_TRUE(size.ok());
    EXPECT_GT(size->width, 0);
    auto monitors = host().available_monitors();
    ASSERT_TRUE(monitors.ok());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].size.width, 1600);
    EXPECT_EQ((*monitors)[0].size.height, 1000);
    auto primary = host().primary_monitor();
    ASSERT_TRUE(primary.ok());
    EXPECT_TRUE(primary->has_value());
    // An unknown label makes queries fail, and has_window answers false.
    EXPECT_FALSE(host().is_visible("nowhere").ok());
    EXPECT_FALSE(host().has_window("nowhere"));
    EXPECT_TRUE(host().set_title("main", "Changed").ok());
    EXPECT_TRUE(host().set_clipboard_text("copied text").ok());
    EXPECT_TRUE(host().set_badge_count(3).ok());
    // A missing count is accepted as well as a number.
    EXPECT_TRUE(host().set_badge_count(std::nullopt).ok());
  }).join();
  EXPECT_EQ(host().app_version(), "0.6.3");
  EXPECT_EQ(host().identifier(), "ch.corvanel.glimwade");
}

// Runs last: ends the loop.
TEST_F(HostMenu, ExitRunsTheHookAndLaterQueriesFailAtOnce) {
  // Stopping ends the shared loop, so this test must come after the others that need a running
  // host.
  HostRunner::instance().stop();
  EXPECT_EQ(HostRunner::instance().exit_hook_code(), 0);
  EXPECT_EQ(HostRunner::instance().exit_code(), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = host().is_visible("main");
  EXPECT_FALSE(r.ok());
  // After the loop has ended, a query must fail at once instead of waiting for an answer that
  // never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(host().has_window("main"));
}

}  // namespace
}  // namespace glimwade::test

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace glimwade::test {
namespace {
// Presses a key with modifiers through XTest at the window under the pointer.
void press_keys(const std::vector<unsigned long>& modifiers, unsigned long key) {
  // Each call opens its own X connection and closes it at the end.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  // The pointer moves to the screen's centre; the top-level window found under it there, if any,
  // is given the input focus.
  XTestFakeMotionEvent(d, DefaultScreen(d), sw / 2, sh / 2, CurrentTime);
  XSync(d, False);
  Window r, child = None;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
  if (child != None) XSetInputFocus(d, child, RevertToParent, CurrentTime);
  XSync(d, False);
  // The pause lets the focus change land before the keys are sent.
  std::this_thread::sleep_for(100ms);
  // Modifiers go down in order, the key is pressed and released, then the modifiers come up in
  // reverse. For {Control, Shift} and K: Control, Shift, K down; K, Shift, Control up.
  for (auto m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  // The sync makes the server handle the fake events before the connection closes.
  XSync(d, False);
  XCloseDisplay(d);
}
}  // namespace
}  // namespace glimwade::test
