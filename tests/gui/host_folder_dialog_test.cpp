// The GTK host's folder dialog (GtkFileChooserNative; with no desktop portal
// on the test bus it is GTK's own dialog): shown on the main loop with the
// title as given, the waiting caller answered when the user closes it, and
// the host's loop free meanwhile.
#include <future>

#include "host_test_util.h"
#include "platform/folder_dialog.h"
#include "x11_windows.h"

namespace glimwade::test {
namespace {

// Defined after the X11 headers at the end of the file.
void x_close(unsigned long xid);

class HostFolderDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_watchdog(150);
    HostRunner::instance().start(test_store({{"/t/plain.html", "<!doctype html><body>plain</body>"}}));
  }
  static void TearDownTestSuite() { HostRunner::instance().stop(); }
  platform::WindowHost& host() { return HostRunner::instance().host(); }
  Recorder rec;
};

TEST_F(HostFolderDialog, ClosingTheDialogAnswersNoChoiceAndTheLoopStaysFree) {
  host().register_command_handler(recording_handler(rec));
  ASSERT_TRUE(host().create_window(spec_for("main", platform::WindowUrl::App("t/plain.html"), rec)).ok());

  const std::string title = "Choose the \"site\" folder; $(rm -rf ~)";
  auto dialog = platform::folder_dialog();
  auto answer = std::async(std::launch::async, [&] { return dialog(title); });
  unsigned long xid = 0;
  ASSERT_TRUE(eventually([&] { return (xid = find_x_window(title)) != 0; }, 40s)) << "no dialog titled " << title;
  // The dialog waits; the host's loop still answers.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  auto visible = host().is_visible("main");
  ASSERT_TRUE(visible.ok()) << visible.error();
  EXPECT_TRUE(*visible);

  x_close(xid);
  ASSERT_EQ(answer.wait_for(40s), std::future_status::ready) << "closing the dialog did not answer";
  auto out = answer.get();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->exit_ok);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_TRUE(eventually([&] { return find_x_window(title) == 0; }));
}

}  // namespace
}  // namespace glimwade::test

#include <X11/Xlib.h>

namespace glimwade::test {
namespace {

// What the window manager sends when the user clicks the close button.
void x_close(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, xid, False, NoEventMask, &ev);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace glimwade::test
