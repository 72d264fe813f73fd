// The pick_folder command: the title, the dialog on the blocking pool and
// the reading of its answer.
#include "shell/folder_chooser.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "platform/folder_dialog.h"
#include "util/text.h"

namespace glimwade {
namespace {

// The length of the UTF-8 sequence starting with byte b (1 for stray bytes).
size_t sequence_length(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

bool is_control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (b0 < 0x20 || b0 == 0x7F) return true;
  // U+0080-U+009F: C2 80 .. C2 9F.
  if (ch.size() == 2) return b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
  if (ch.size() != 3 || b0 != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(ch[1]), b2 = static_cast<unsigned char>(ch[2]);
  // Bidirectional controls: U+200E-U+200F (E2 80 8E..8F), U+202A-U+202E
  // (E2 80 AA..AE), U+2066-U+2069 (E2 81 A6..A9).
  if (b1 == 0x80) return (b2 >= 0x8E && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE);
  return b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
}

// The windows whose folder dialog is open.
std::mutex g_open_m;
std::set<std::string> g_open_windows;

// Holds the window's dialog slot while it lives; empty when it was taken.
class DialogSlot {
 public:
  explicit DialogSlot(std::string window) : window_(std::move(window)) {
    std::lock_guard<std::mutex> lock(g_open_m);
    held_ = g_open_windows.insert(window_).second;
  }
  ~DialogSlot() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(g_open_m);
    g_open_windows.erase(window_);
  }
  DialogSlot(const DialogSlot&) = delete;
  DialogSlot& operator=(const DialogSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::string window_;
  bool held_ = false;
};

}  // namespace

std::string sanitize_pick_title(const std::optional<std::string>& title) {
  std::string kept;
  size_t count = 0;
  if (title) {
    const std::string& t = *title;
    for (size_t i = 0; i < t.size() && count < kPickTitleLimit;) {
      size_t n = std::min(sequence_length(static_cast<unsigned char>(t[i])), t.size() - i);
      std::string_view ch(t.data() + i, n);
      i += n;
      if (is_control(ch)) continue;
      kept.append(ch);
      ++count;
    }
  }
  std::string trimmed(is_valid_utf8(kept) ? trim_unicode(kept) : trim_ascii(kept));
  return trimmed.empty() ? kDefaultPickTitle : trimmed;
}

std::optional<std::string> chosen_folder(std::string_view output, bool exit_ok) {
  if (!exit_ok) return std::nullopt;
  const std::string text = utf8_lossy(output);
  std::string line;
  bool found = false;
  for (size_t i = 0; i <= text.size() && !found;) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view candidate = trim_unicode(std::string_view(text).substr(i, j - i));
    if (!candidate.empty()) {
      line = std::string(candidate);
      found = true;
    }
    i = j + 1;
  }
  if (!found) return std::nullopt;
  while (line.size() > 1 && (line.back() == '/' || line.back() == '\\')) line.pop_back();
  if (line[0] != '/') return std::nullopt;
  struct stat st {};
  if (::stat(line.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return line;
}

std::optional<std::string> pick_folder(const std::optional<std::string>& title) {
  const std::string shown = sanitize_pick_title(title);
  auto dialog = platform::folder_dialog();
  auto out = dialog(shown);
  if (!out) return std::nullopt;
  return chosen_folder(out->stdout_text, out->exit_ok);
}

CommandAnswer pick_folder_command(platform::WindowHost&, const platform::Invocation& call, const CommandArgs& a) {
  auto title = a.optional_text("title");
  if (!title) return Err(title.error());
  DialogSlot slot(call.window_label);
  if (!slot.held()) return platform::AnswerJson(nullptr);
  std::optional<std::string> chosen;
  try {
    chosen = pick_folder(*title);
  } catch (const std::exception&) {
    chosen = std::nullopt;  // a failed task answers null like a cancel
  }
  if (!chosen) return platform::AnswerJson(nullptr);
  return platform::AnswerJson(*chosen);
}

}  // namespace glimwade
