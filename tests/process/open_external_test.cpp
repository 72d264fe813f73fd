// Handing addresses to the desktop's default programs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/open_external.h"
#include "test_env.h"
#include "util/log.h"

namespace glimwade::platform {
namespace {

TEST(OpenWithSystem, AnAddressNobodyHandlesIsOneLine) {
  // No desktop handlers at all in a fresh data folder and no session.
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_DIRS", tmp.path().c_str());
  test::ScopedEnv home("XDG_DATA_HOME", tmp.path().c_str());
  test::ScopedEnv config("XDG_CONFIG_HOME", tmp.path().c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  std::vector<std::string> lines;
  set_stderr_sink([&](const std::string& line) { lines.push_back(line); });
  open_with_system("glimwade-no-such-scheme:thing");
  set_stderr_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("could not open glimwade-no-such-scheme:thing: ", 0), 0u) << lines[0];
}

TEST(OpenWithSystem, TheTestHookReceivesTheTextInstead) {
  std::vector<std::string> seen;
  set_open_with_system_hook([&](const std::string& text) { seen.push_back(text); });
  open_with_system("https://example.com/");
  set_open_with_system_hook(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace glimwade::platform
