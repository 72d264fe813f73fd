#include "shell/title.h"

#include <vector>

#include "util/text.h"
#include "shell/window_state.h"

namespace glimwade {
namespace {

// Decodes one UTF-8 sequence of valid text at i; advances i.
char32_t next_code_point(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

std::string title_from_kit(const std::optional<std::string>& kit) {
  const std::string text = utf8_lossy(kit.value_or(""));
  // Split at white space, join with one blank, dropping control characters;
  // each kept character remembers its byte span for the cut.
  // Pieces between white space, control characters dropped; a piece that
  // held only control characters leaves no blank behind.
  std::string cleaned;
  std::vector<size_t> char_ends;  // byte offset after each kept character
  bool piece_open = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = next_code_point(text, i);
    if (is_white_space(c)) {
      piece_open = false;
      continue;
    }
    if (is_control(c)) continue;
    if (!piece_open && !cleaned.empty()) {
      cleaned += ' ';
      char_ends.push_back(cleaned.size());
    }
    piece_open = true;
    cleaned.append(text, start, i - start);
    char_ends.push_back(cleaned.size());
  }
  if (cleaned.empty()) return "GlimWade";
  if (char_ends.size() <= kMaxTitleChars) return cleaned;
  return cleaned.substr(0, char_ends[kMaxTitleChars - 1]) + "\u2026";
}

void set_main_title_from_kit(platform::WindowHost& host, const std::optional<std::string>& kit) {
  if (!host.has_window(platform::kMainWindow)) return;
  (void)host.set_title(platform::kMainWindow, title_from_kit(kit));
}

platform::Json mode_changed(platform::WindowHost& host, const std::optional<std::string>& kit) {
  set_main_title_from_kit(host, kit);
  return nullptr;
}

}  // namespace glimwade
