// Starting the application where no display can be opened, or where the
// system cannot give the context thread its stack: one line naming the
// failure, exit code 101 (like every other start-up failure), and no engine
// or helper left behind.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

using namespace glimwade;

namespace {

TEST(AppWithoutDisplay, EndsWith101AndTheBuildErrorLine) {
  struct Case {
    const char* name;
    const char* display;  // nullptr: unset
  } cases[] = {{"no display set", nullptr}, {"a display that is not there", ":4093"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    platform::Command cmd;
    cmd.program = test::glimwade_exe();
    cmd.env_remove = {"WAYLAND_DISPLAY", "DISPLAY", "GDK_BACKEND"};
    if (c.display) cmd.env_set["DISPLAY"] = c.display;
    cmd.env_set["HOME"] = tmp.path();
    cmd.env_set["XDG_CONFIG_HOME"] = tmp / "config";
    cmd.env_set["XDG_DATA_HOME"] = tmp / "data";
    cmd.env_set["XDG_STATE_HOME"] = tmp / "state";
    cmd.env_set["XDG_RUNTIME_DIR"] = tmp.path();
    cmd.env_set["GLIMWADE_HOME"] = tmp / "gw";
    // No running instance to hand over to.
    cmd.env_set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp / "no-bus");
    auto out = platform::output(cmd);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status.code, std::optional<int>(101)) << out->stderr_text;
    const std::string expected = std::string("error while building the GlimWade desktop app: cannot open display: ") +
                                 (c.display ? c.display : "none set") + "\n";
    EXPECT_NE(out->stderr_text.find(expected), std::string::npos) << out->stderr_text;
    EXPECT_EQ(out->stderr_text.find("Gtk-WARNING"), std::string::npos) << out->stderr_text;
  }
}

TEST(AppWithoutThreadStack, EndsWith101AndTheThreadLine) {
  test::TempDir tmp;
  platform::Command cmd;
  // Other threads get the default stack, here 1 MiB: only the context
  // thread asks for 8 MiB.
  cmd.program = "prlimit";
  cmd.args = {"--stack=1048576", test::glimwade_exe()};
  cmd.env_set["LD_PRELOAD"] = GLIMWADE_TEST_NO_BIG_THREADS;
  cmd.env_set["HOME"] = tmp.path();
  cmd.env_set["XDG_RUNTIME_DIR"] = tmp.path();
  cmd.env_set["GLIMWADE_HOME"] = tmp / "gw";
  cmd.env_set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp / "no-bus");
  auto out = platform::output(cmd);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.code, std::optional<int>(101)) << out->stderr_text;
  EXPECT_EQ(out->stderr_text, "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)\n");
}

}  // namespace
