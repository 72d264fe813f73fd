/*
 * Splits text into words at white space, one character at a time. A lead byte gives the sequence
 * length, and a character counts as space when it is valid UTF-8 that trim_unicode removes
 * entirely.
 */
#include "util/unicode_words.h"

#include <algorithm>

#include "util/text.h"

namespace glimwade {

size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool unicode_space_at(std::string_view text, size_t i, size_t* len) {
  // Cut at the end of the text, so a truncated sequence is never read past the end.
  size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
  if (len) *len = n;
  std::string_view ch = text.substr(i, n);
  // Invalid or truncated bytes are not space, so they stay inside a word.
  return is_valid_utf8(ch) && trim_unicode(ch).empty();
}

std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    size_t n = 1;
    if (unicode_space_at(text, i, &n)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The last word has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace glimwade
