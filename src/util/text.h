#pragma once
// Text helpers shared by every concern.
#include <string>
#include <string_view>

namespace glimwade {

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD (the
// "maximal subpart" rule, as browsers and most decoders do it).
std::string utf8_lossy(std::string_view bytes);
// Removes leading and trailing characters with the Unicode White_Space
// property. The input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// Removes leading and trailing ASCII white space (space, \t, \n, \f, \r).
std::string_view trim_ascii(std::string_view text);
// The first `count` characters (Unicode scalars) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count);
// Single-quote shell quoting: 'text', each ' written as '\''.
std::string shell_quote(std::string_view text);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string ascii_lower(std::string_view s);
// Each byte as two lower-case hex digits.
std::string hex_lower(std::string_view bytes);

}  // namespace glimwade
