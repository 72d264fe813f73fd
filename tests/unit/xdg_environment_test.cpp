// The XDG values dropped from the environment at start: relative folders
// and the relative entries of the search lists, which GLib and the web
// engine would otherwise take as folders under the working folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/app_paths.h"
#include "test_env.h"

using namespace glimwade;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(XdgEnvironment, RelativeValuesAndListEntriesAreDropped) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string> kept;
  } cases[] = {
      {"XDG_DATA_HOME", "rel/data", std::nullopt},
      {"XDG_CONFIG_HOME", "", std::nullopt},
      {"XDG_CACHE_HOME", "/abs/cache", "/abs/cache"},
      {"XDG_STATE_HOME", "./state", std::nullopt},
      {"XDG_RUNTIME_DIR", "/run/user/1000", "/run/user/1000"},
      {"XDG_DATA_DIRS", "rel:/usr/share::/usr/local/share:x", "/usr/share:/usr/local/share"},
      {"XDG_CONFIG_DIRS", "a:b", std::nullopt},
  };
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
  for (const auto& c : cases) scoped.push_back(std::make_unique<test::ScopedEnv>(c.name, c.value));
  platform::drop_relative_xdg_values();
  for (const auto& c : cases) EXPECT_EQ(env(c.name), c.kept) << c.name << "=" << c.value;
  // The folders read afterwards fall back to the home folder.
  test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(platform::data_home_base(), "/home/someone/.local/share");
  EXPECT_EQ(platform::config_home_base(), "/home/someone/.config");
  EXPECT_EQ(platform::cache_home_base(), "/abs/cache");
}

}  // namespace
