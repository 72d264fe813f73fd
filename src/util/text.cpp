/*
 * UTF-8 and ASCII text helpers. utf8_seq is the one check that validation, lossy decoding,
 * counting characters and Unicode trimming all rely on; decode_at turns a sequence it accepted
 * into a code point, and is_white_space tests that code point. The remaining helpers work on raw
 * bytes.
 */
#include "util/text.h"

#include <cstdint>

namespace glimwade {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid. On
// invalid input, *bad is set to how many bytes form the maximal subpart.
size_t utf8_seq(std::string_view s, size_t i, size_t* bad) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  *bad = 1;
  // Any byte below 0x80 is a whole character; 0x80–0xC1 and 0xF5–0xFF fall to the else branch and
  // are invalid, with *bad at 1.
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The first continuation byte gets a narrower range: after E0 from A0 and after F0 from 90 (no
    // overlong forms), after ED up to 9F (no surrogates) and after F4 up to 8F (nothing above
    // U+10FFFF).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the text is invalid, and *bad counts only the bytes that
    // matched. For example, E2 82 41: 82 fits, so *bad becomes 2, then 41 fails, so one U+FFFD
    // stands for E2 82 and decoding resumes at 41.
    if (i + k >= s.size()) return 0;
    unsigned d = b(i + k);
    unsigned l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (d < l || d > h) return 0;
    *bad = k + 1;
  }
  return len;
}

// Only called with a length that utf8_seq accepted; the masks strip the marker bits of the lead
// and continuation bytes.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) -> uint32_t { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view first_chars(std::string_view text, size_t count) {
  size_t i = 0, bad;
  while (i < text.size() && count > 0) {
    size_t n = utf8_seq(text, i, &bad);
    // An invalid run is skipped as far as its maximal subpart and counts as one character, so the
    // loop always moves forward.
    i += n ? n : bad;
    --count;
  }
  return text.substr(0, i);
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0, bad;
  while (i < bytes.size()) {
    size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, bad;
  while (i < bytes.size()) {
    size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) {
      // U+FFFD encoded in UTF-8.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t bad, n = utf8_seq(text, start, &bad);
    if (n == 0 || !is_white_space(decode_at(text, start, n))) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    size_t bad, n = utf8_seq(text, k, &bad);
    // k + n != end means stray continuation bytes end the text, which stops the trim. For "a" C2
    // A0, k moves back to 1, the two-byte sequence decodes to U+00A0, and the result is "a".
    if (n == 0 || k + n != end || !is_white_space(decode_at(text, k, n))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t a = 0, b = text.size();
  while (a < b && ws(text[a])) ++a;
  while (b > a && ws(text[b - 1])) --b;
  return text.substr(a, b - a);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

// substr clamps, so an s shorter than p compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
std::string hex_lower(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first: byte 0x3C gives "3c".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

}  // namespace glimwade
