#pragma once
// Words of a text separated by Unicode white space, as names, labels and
// attribute values from outside are read.
#include <cstddef>
#include <string_view>
#include <vector>

namespace glimwade {

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray
// continuation byte, so scans always move on).
size_t utf8_sequence_length(unsigned char lead);

// Whether the character at text[i] is Unicode white space; *len (when given)
// receives its byte length, cut at the end of the text.
bool unicode_space_at(std::string_view text, size_t i, size_t* len);

// The words of the text, split at runs of Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view text);

}  // namespace glimwade
