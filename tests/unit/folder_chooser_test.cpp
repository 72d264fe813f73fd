// The folder chooser's pure parts: the dialog title and the reading of the
// chooser's answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/folder_chooser.h"
#include "test_env.h"

using namespace glimwade;

namespace {

TEST(PickTitle, IsSanitised) {
  const std::string letters200(200, 'x');
  // 119 letters, then controls (not counted), then more letters.
  const std::string with_controls = std::string(119, 'a') + "\x01\x7f\xc2\x85" + "bc";
  struct Case {
    std::optional<std::string> title;
    std::string shown;
  } cases[] = {
      {std::nullopt, "Choose a folder"},
      {"", "Choose a folder"},
      {" \t \n", "Choose a folder"},
      {"\x01\x02", "Choose a folder"},
      {"Pick\nproject", "Pickproject"},
      {"Pick\tproject", "Pickproject"},
      {"  Choose the site  ", "Choose the site"},
      {"\xc2\xa0Site\xe2\x80\x83", "Site"},  // Unicode white space is trimmed
      {"Caf\xc3\xa9 \xf0\x9f\x93\x81", "Caf\xc3\xa9 \xf0\x9f\x93\x81"},
      {"a\xc2\x9f" "b\xc2\xa0" "c", "ab\xc2\xa0" "c"},  // U+009F dropped, U+00A0 kept inside
      {letters200, std::string(120, 'x')},
      {with_controls, std::string(119, 'a') + "b"},
      // 120 characters of two bytes each: counted as characters.
      {[] {
         std::string s;
         for (int i = 0; i < 130; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "\xc3\xa9";
         return s;
       }()},
      // Kept up to 120, then trimmed: trailing spaces inside the limit go.
      {std::string(118, 'k') + "   tail", std::string(118, 'k')},
      // Bidirectional controls go like control characters: a right-to-left
      // override cannot make "Pick fdp.exe" read as "Pick exe.pdf".
      {"Pick \xe2\x80\xae" "fdp.exe", "Pick fdp.exe"},
      {"\xe2\x80\x8e" "a\xe2\x80\x8f" "b\xe2\x80\xaa" "c\xe2\x80\xab" "d\xe2\x80\xac" "e\xe2\x80\xad" "f", "abcdef"},
      {"\xe2\x81\xa6" "g\xe2\x81\xa7" "h\xe2\x81\xa8" "i\xe2\x81\xa9", "ghi"},
      {"\xe2\x80\xae\xe2\x81\xa9", "Choose a folder"},
      // Their neighbours stay: U+200D (joiner), U+2029, U+202F, U+2065, U+206A.
      {"a\xe2\x80\x8d" "b\xe2\x80\xa9" "c\xe2\x80\xaf" "d\xe2\x81\xa5" "e\xe2\x81\xaa" "f",
       "a\xe2\x80\x8d" "b\xe2\x80\xa9" "c\xe2\x80\xaf" "d\xe2\x81\xa5" "e\xe2\x81\xaa" "f"},
      // Dropped ones do not count towards the 120.
      {std::string(119, 'a') + "\xe2\x80\xae\xe2\x81\xa6" + "bc", std::string(119, 'a') + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_pick_title(c.title), c.shown) << c.title.value_or("<none>");
}

TEST(ChosenFolder, ReadsTheFirstLineAndKeepsOnlyExistingFolders) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "Sites/My Site");
  test::write_text(tmp / "file.txt", "x");
  std::filesystem::create_symlink(tmp / "Sites", tmp / "link");
  const std::string sites = tmp / "Sites";
  struct Case {
    std::string output;
    bool exit_ok;
    std::optional<std::string> answer;
  } cases[] = {
      {sites + "/\n", true, sites},
      {sites + "//\\\n", true, sites},
      {"/\n", true, "/"},
      {"//\n", true, "/"},
      {"\n  \n\t" + sites + "/My Site  \nsecond line\n", true, sites + "/My Site"},
      {sites, true, sites},                        // no line end
      {sites + "\r\n", true, sites},
      {tmp / "link/", true, tmp / "link"},          // links followed for the check, kept in the answer
      {sites + "/\n", false, std::nullopt},        // cancel
      {"", true, std::nullopt},
      {" \n\n", true, std::nullopt},
      {"Sites/\n", true, std::nullopt},            // relative
      {tmp / "file.txt\n", true, std::nullopt},     // not a folder
      {tmp / "deleted/\n", true, std::nullopt},
      {sites + "\xff\n", true, std::nullopt},      // replaced byte: no such folder
  };
  for (const auto& c : cases)
    EXPECT_EQ(chosen_folder(c.output, c.exit_ok), c.answer) << c.output << " exit_ok=" << c.exit_ok;
}

}  // namespace
