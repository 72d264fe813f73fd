// The main window's title from the page's kit text.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "shell/title.h"

namespace glimwade {
namespace {

// Joins n copies of piece, so an empty piece or an n of zero gives an empty string; the table uses
// it to reach exactly the 120-character limit and one past it.
std::string repeat(const std::string& piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Each case feeds title_from_kit an optional kit text and expects a title. An absent, empty, or
// all-blank or control text gives "GlimWade". Blank runs collapse to one space and the ends are
// trimmed. The 120 limit counts characters, not bytes: 121 two-byte characters keep 120 and gain
// the ellipsis, and "a" plus 130 four-byte characters keeps 119 of them so the total is 120.
TEST(TitleFromKit, Table) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name;
    std::optional<std::string> kit;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"no kit", std::nullopt, "GlimWade"},
      {"empty kit", "", "GlimWade"},
      {"blanks and control characters only", " \x01 \t\x7f\n \xc2\x85 ", "GlimWade"},
      {"C1 control characters only", "\xc2\x80\xc2\x9f", "GlimWade"},
      {"plain", "Marketing site", "Marketing site"},
      {"tab and line feed between words", "Hello\t\nWorld", "Hello World"},
      {"runs and ends trimmed", "  a   b  ", "a b"},
      {"Unicode white space splits", "a\xe3\x80\x80" "b\xc2\xa0" "c\xe2\x80\xa8" "d", "a b c d"},
      {"control inside a word leaves no blank", "wo\x01rd\x7f" "s", "words"},
      {"a piece of control characters only leaves one blank", "a \x02 b", "a b"},
      {"exactly 120 characters", repeat("x", 120), repeat("x", 120)},
      {"121 characters cut", repeat("x", 121), repeat("x", 120) + ellipsis},
      {"two-byte characters cut by characters", repeat("\xc3\xa9", 121), repeat("\xc3\xa9", 120) + ellipsis},
      {"emoji cut by characters", "a" + repeat("\xf0\x9f\x98\x80", 130), "a" + repeat("\xf0\x9f\x98\x80", 119) + ellipsis},
      {"blank counts as a character", repeat("ab ", 41), repeat("ab ", 40) + ellipsis},
      {"invalid UTF-8 read lossily", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(title_from_kit(c.kit), c.title);
  }
}

// mode_changed cleans the kit the same way ("  Shop\tfront " becomes "Shop front") and writes it
// to the window labelled "main"; passing no kit puts "GlimWade" back, and the answer is JSON null
// both times.
TEST(ModeChanged, SetsTheMainTitleAndAnswersNull) {
  test::FakeHost host;
  platform::WindowSpec spec;
  spec.label = "main";
  spec.title = "GlimWade";
  ASSERT_TRUE(host.create_window(spec));

  EXPECT_TRUE(mode_changed(host, std::string("  Shop\tfront ")).is_null());
  EXPECT_EQ(host.window("main").title, "Shop front");
  EXPECT_TRUE(mode_changed(host, std::nullopt).is_null());
  EXPECT_EQ(host.window("main").title, "GlimWade");
}

// With only a "settings" window the call still answers null and that window keeps its title, so
// only the "main" label is ever retitled.
TEST(ModeChanged, WithoutMainWindowChangesNothing) {
  test::FakeHost host;
  platform::WindowSpec spec;
  spec.label = "settings";
  spec.title = "Settings";
  ASSERT_TRUE(host.create_window(spec));
  EXPECT_TRUE(mode_changed(host, std::string("Kit")).is_null());
  EXPECT_EQ(host.window("settings").title, "Settings");
}

}  // namespace
}  // namespace glimwade
