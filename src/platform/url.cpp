// The URL parser: a state machine over the UTF-8 bytes of the input. Every
// byte of a non-ASCII character is percent-encoded by every encode set, so
// working on bytes gives the same result as working on code points once the
// input is valid UTF-8 (invalid sequences become U+FFFD first).
#include "platform/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/window_host.h"
#include "util/text.h"

namespace glimwade::platform {
namespace {

// Sentinel that the at() lambdas return for an index outside the input. Being negative, it never
// equals a byte value 0..255, and every is_* test below rejects it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex first; for any other byte the result has no meaning.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Lower-cases ASCII letters only and returns every other byte unchanged, so UTF-8 bytes pass
// through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- percent-encoding --------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// Every byte below 0x20 or above 0x7E belongs to every set, so C0Control holds exactly those
// bytes. The sets nest: Query is inside SpecialQuery and Path, Path is inside Userinfo, and
// Userinfo is inside Component. For example, '?' stays literal in a query but is encoded as "%3F"
// in a path.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::Component:
      return in_set(b, EncodeSet::Userinfo) || (b >= '$' && b <= '&') || b == '+' || b == ',';
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// Writes a byte of the set as '%' and two upper-case hex digits, high nibble first: 0xE9 becomes
// "%E9", and a space under Path becomes "%20".
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static const char kHex[] = "0123456789ABCDEF";
  if (in_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  } else {
    out += static_cast<char>(b);
  }
}

// Works byte by byte and never decodes, so an existing "%41" passes through unchanged under every
// set except Component, the only one that contains '%'.
std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// ---- the URL record while parsing --------------------------------------------

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;
  std::optional<uint16_t> port;
  // Segments of a hierarchical path, each without slashes; "/" is one empty segment.
  std::vector<std::string> path;
  // When true, path is unused and opaque_path holds the text after the scheme's ':', e.g. "x" for
  // "mailto:x".
  bool opaque = false;
  std::string opaque_path;
  // nullopt means no '?' was seen; an empty string means a '?' with nothing after it.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Only these five schemes have a default port; "file" and all others give nullopt. The Port state
// uses this to drop an explicit port equal to the default.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes treat '\' like '/', take their query through SpecialQuery, and parse hosts as
// domains rather than opaque hosts.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Turns a serialized Url back into the parser's Record so it can serve as a base. A path without a
// leading slash is split the same way ("a/b" gives {"a", "b"}), and an empty path gives no
// segments.
Record record_of(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  r.host_kind = url.host_kind;
  r.host = url.host;
  r.port = url.port;
  r.opaque = url.opaque_path;
  if (url.opaque_path) {
    r.opaque_path = url.path;
  } else if (!url.path.empty()) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}.
    size_t start = url.path[0] == '/' ? 1 : 0;
    while (true) {
      size_t slash = url.path.find('/', start);
      if (slash == std::string::npos) {
        r.path.push_back(url.path.substr(start));
        break;
      }
      r.path.push_back(url.path.substr(start, slash - start));
      start = slash + 1;
    }
  }
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

// Takes the Record by value so its strings can be moved. Each segment is prefixed with '/', so
// {"a", "", "b"} becomes "/a//b" and no segments give an empty path, the inverse of record_of.
Url url_of(Record r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host_kind = r.host_kind;
  u.host = std::move(r.host);
  u.port = r.port;
  u.opaque_path = r.opaque;
  if (r.opaque) {
    u.path = std::move(r.opaque_path);
  } else {
    for (const auto& seg : r.path) {
      u.path += '/';
      u.path += seg;
    }
  }
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  return u;
}

// ---- Windows drive letters and dot segments -----------------------------------

bool is_drive_letter(std::string_view s) {
  // Accepts '|' as well as ':' as the second byte, e.g. "c|"; only the normalized form with ':' is
  // kept in file paths.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Compares case-insensitively, so "%2E" counts as a single dot too.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The base's user name, password, host and port, as relative references take them.
void copy_authority(Record& url, const Record& base) {
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.port = base.port;
}

// Removes the last segment, except when a file URL's only segment is a normalized drive letter
// such as "C:". This way ".." never climbs above the drive. On an empty path it does nothing.
void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0]))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- hosts --------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  // Bytes rejected in any host, opaque hosts included; '%' is allowed here.
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains, checked after conversion to ASCII, additionally reject all C0 controls, '%' and DEL.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// An IPv4 number: decimal, 0x-hex or 0-octal. Values are capped just above
// 2^32 so that overflow stays a "too large" answer.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part fails, which makes "1..2" an invalid IPv4 address.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" prefix selects hex. A leading zero on a longer part selects octal ("010" is 8), while a
  // lone "0" stays decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" or a lone prefix digit left nothing to read and counts as zero.
  if (in.empty()) return 0;
  uint64_t value = 0;
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16) {
      // A non-digit for the radix fails, e.g. "0x1g", or "08" in octal.
      if (!is_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_digit(c) || (radix == 8 && c > '7')) return std::nullopt;
      digit = c - '0';
    }
    value = value * radix + digit;
    // Capping at 2^33 keeps value * 16 + 15 far below 2^64, so the uint64_t never wraps. Any
    // capped value still exceeds 2^32, so parse_ipv4 rejects it.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part: "" gives {""}, and "a." gives {"a", ""}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be parsed as IPv4. One trailing empty label is dropped first, so
// "a.1." is judged by "1".
bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    // A lone empty label ("") is not a number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All digits counts even when the value is too large. parse_ipv4 then fails and the host is
  // rejected instead of being taken as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  // Hex and octal forms such as "0x1f" count too. "foo" fails as decimal and is a plain domain.
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers plus one optional trailing dot. Every number but the last must fit a
// byte, and the last fills all remaining bytes.
std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // An empty middle part such as "1..2" fails later in parse_ipv4_number.
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number must be below 2^(8 * (5 - count)): with one number below 2^32, with two below
  // 2^24, with four below 256.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 255);
    if (i) out += '.';
  }
  return out;
}

// Parses the text between the brackets into eight 16-bit pieces. compress remembers the piece
// index where "::" stood, and the pieces after it are moved to the end once the input is read.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading colon must be part of "::"; a single ':' at the start fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // A ninth piece fails.
    if (piece == 8) return std::nullopt;
    // A ':' at the start of a piece is the second colon of "::"; a second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits are read; a fifth leaves a hex byte at p, which fails in the final
    // else.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' after the digits means an embedded IPv4 tail. p is rewound so the same digits are read
    // again as decimal. The tail needs two pieces, so it cannot start after piece 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // A number with a leading zero followed by more digits, such as "01", fails.
          if (v4 == -1)
            v4 = number;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + number;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A piece followed by a single trailing colon, as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Example "1::2": piece 0 is 1, compress is 2, and 2 lands in piece 2. One swap moves it to
  // piece 7, giving [1,0,0,0,0,0,0,2].
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  // Example: [1,0,0,0,0,0,0,2] gives "[1::2]", and [0,...,0,1] gives "[::1]". At index 0 both
  // colons are written, because no earlier piece added one.
  for (int i = 0; i < 8; ++i) {
    // The zero run following the compression point is skipped. Since the run is maximal, the next
    // piece written is non-zero.
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    // Lower-case hex without leading zeros, so 0x00AB becomes "ab".
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Punycode (RFC 3492) of a label given as code points.
std::optional<std::string> punycode_encode(const std::vector<uint32_t>& input) {
  // kBase 36 digits, the thresholds 1 and 26, skew 38, damping 700 for the first adaptation, and
  // an initial bias of 72.
  constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  // Digit values 0..25 map to 'a'..'z' and 26..35 to '0'..'9'.
  auto digit = [](uint32_t d) -> char {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
  };
  // Scales delta down, by the damping on the first call and by half afterwards, then grows it by
  // delta / numpoints. Each division by 35 while delta is above 455 adds 36 to the new bias.
  auto adapt = [&](uint32_t delta, uint32_t numpoints, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  // Basic (ASCII) code points are copied first in their order; the '-' separator follows only if
  // there were any.
  for (uint32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  // b counts the basic code points and h counts those already handled, so the loop runs until
  // every code point is encoded.
  uint32_t b = static_cast<uint32_t>(out.size()), h = b;
  if (b > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < input.size()) {
    // m is the smallest code point not yet handled; delta jumps over all insertion positions
    // between n and m.
    uint32_t m = UINT32_MAX;
    for (uint32_t c : input)
      if (c >= n && c < m) m = c;
    // An overflow of delta makes the label unencodable, giving nullopt rather than a wrong result.
    if (static_cast<uint64_t>(m - n) * (h + 1) + delta > UINT32_MAX) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : input) {
      // Each smaller code point passed advances the position; a wrap of delta to zero also fails.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        uint32_t q = delta;
        // Writes delta as a variable-length integer. Each threshold t is k - bias clamped to
        // 1..26, and digits are written until the remaining q is below t.
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// Decodes UTF-8 by the lead byte alone, without checking continuation bytes. The bytes C3 A9 give
// (0x03 << 6) | 0x29 = 0xE9. A sequence cut off at the end is built from the bytes present.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns libidn2's ASCII form of the text. The output buffer is freed on success and failure
// alike, and rc_out receives libidn2's return code in both cases.
std::optional<std::string> idn2_ascii(const std::string& text, int flags, int* rc_out = nullptr) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(text.c_str(), &out, flags);
  if (rc_out) *rc_out = rc;
  if (rc != IDN2_OK) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  return result;
}

// Non-transitional processing with NFC normalization of the input.
constexpr int kNontransitional = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

// Mapping of a text that libidn2 accepts: to ASCII and back to Unicode.
std::optional<std::string> idn2_mapped(const std::string& text) {
  auto ascii = idn2_ascii(text, kNontransitional);
  if (!ascii) ascii = idn2_ascii(text, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
  if (!ascii) return std::nullopt;
  char* out = nullptr;
  int rc = idn2_to_unicode_8z8z(ascii->c_str(), &out, 0);
  if (rc != IDN2_OK) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  return result;
}

// A label containing one of these is never retried transitionally, because the transitional result
// could name a different domain.
bool has_deviation(std::string_view s) {
  // ß, final sigma, ZWNJ and ZWJ: the only characters where transitional
  // and non-transitional processing differ.
  return s.find("\xC3\x9F") != std::string_view::npos ||
         s.find("\xCF\x82") != std::string_view::npos ||
         s.find("\xE2\x80\x8C") != std::string_view::npos ||
         s.find("\xE2\x80\x8D") != std::string_view::npos;
}

// libidn2 adds the stricter rules of the DNS registration profile; the URL
// standard's lookup allows symbols (fall back to transitional processing,
// which equals non-transitional without deviation characters), hyphens at
// label ends, and ASCII punctuation next to non-ASCII letters (encoded here).
std::optional<std::string> label_to_ascii(const std::string& label) {
  // An ASCII label that does not start with "xn--" is only lower-cased and bypasses libidn2, so
  // "Foo-" becomes "foo-" even though libidn2 would refuse the trailing hyphen.
  if (is_ascii(label)) {
    std::string l = ascii_lower(label);
    if (!starts_with(l, "xn--")) return l;
  }
  int rc = 0;
  // rc keeps the non-transitional error for the decisions below.
  if (auto r = idn2_ascii(label, kNontransitional, &rc)) return r;
  if (rc == IDN2_DISALLOWED && !has_deviation(label)) {
    if (auto r = idn2_ascii(label, IDN2_TRANSITIONAL | IDN2_NFC_INPUT)) return r;
  }
  // An ASCII label refused by libidn2, such as a bad "xn--" label, gets no further fallback.
  if (is_ascii(label)) return std::nullopt;
  // Only these four refusals are taken as stricter than the URL standard; any other error fails
  // the label.
  if (rc != IDN2_HYPHEN_STARTEND && rc != IDN2_ALABEL_ROUNDTRIP_FAILED && rc != IDN2_2HYPHEN &&
      rc != IDN2_DISALLOWED)
    return std::nullopt;
  // Map each non-ASCII run through libidn2, keep ASCII (lower-cased), encode.
  std::string mapped;
  // Splits the label into maximal runs of ASCII and non-ASCII bytes. A label like "_" followed by
  // a non-ASCII letter keeps "_" and maps the letter's run through libidn2, then the joined text
  // is Punycode-encoded here with the "xn--" prefix.
  for (size_t i = 0; i < label.size();) {
    size_t j = i;
    bool ascii = static_cast<unsigned char>(label[i]) < 0x80;
    while (j < label.size() && (static_cast<unsigned char>(label[j]) < 0x80) == ascii) ++j;
    std::string run = label.substr(i, j - i);
    if (ascii) {
      mapped += ascii_lower(run);
    } else {
      auto m = idn2_mapped(run);
      if (!m) return std::nullopt;
      mapped += *m;
    }
    i = j;
  }
  // Mapping may leave only ASCII, which needs no encoding.
  if (is_ascii(mapped)) return mapped;
  auto encoded = punycode_encode(code_points(mapped));
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// Three tries in order: plain ASCII is lower-cased, the whole domain goes through libidn2, and
// otherwise each label is converted on its own.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // An embedded NUL would cut the C string handed to libidn2, so it is refused.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  auto labels = split_dots(domain);
  bool plain = is_ascii(domain);
  // Any label starting with "xn--" in any case sends the domain through libidn2, so it gets
  // validated.
  for (auto l : labels)
    if (ascii_lower(l.substr(0, 4)) == "xn--") plain = false;
  std::string result;
  if (plain) {
    result = ascii_lower(domain);
  } else if (auto whole = idn2_ascii(domain, kNontransitional)) {
    result = *whole;
  } else {
    // Label separators after mapping: the full stop and its ideographic,
    // full-width and half-width forms.
    std::string d = domain;
    // Each replacement swaps three bytes for one, so the search restarts from the beginning after
    // every replacement.
    for (const char* dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
      size_t at;
      while ((at = d.find(dot)) != std::string::npos) d.replace(at, 3, ".");
    }
    bool first = true;
    for (auto label : split_dots(d)) {
      if (!first) result += '.';
      first = false;
      // An empty label contributes only its separator, so "a..b" keeps both dots.
      if (label.empty()) continue;
      auto a = label_to_ascii(std::string(label));
      if (!a) return std::nullopt;
      result += *a;
    }
  }
  // An empty result, e.g. from an empty domain, is a failure.
  if (result.empty()) return std::nullopt;
  return result;
}

// The kind chooses how text is serialized: IPv6 text includes its brackets, and IPv4 text is
// dotted decimal.
struct Host {
  HostKind kind;
  std::string text;
};

// Bracketed input is always IPv6. Non-special schemes (opaque) keep their text encoded only for C0
// controls and non-ASCII bytes, while special schemes percent-decode it and take it through
// domain_to_ascii.
std::optional<Host> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in[0] == '[') {
    // A lone "[" has '[' as its last byte and fails here as well.
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::nullopt;
    return Host{HostKind::Ipv6, serialize_ipv6(*a)};
  }
  if (opaque) {
    for (char c : in)
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    if (in.empty()) return Host{HostKind::Empty, ""};
    return Host{HostKind::Opaque, encode(in, EncodeSet::C0Control)};
  }
  // Decoding comes first, so an encoded dot such as "%2E" separates labels.
  std::string domain = utf8_lossy(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{HostKind::Ipv4, *v4};
  }
  return Host{HostKind::Domain, *ascii};
}

// ---- the state machine ----------------------------------------------------------

enum class State {
  // Each loop turn handles the byte at p in the current state. A state that hands that byte to
  // another state decrements p, so the loop's ++p delivers the same byte again.
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

std::optional<Record> basic_parse(std::string_view raw, const Record* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  // Tabs, CR and LF inside the input are dropped as well.
  std::string cleaned;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  // Made valid UTF-8 here, so every later byte-wise step sees well-formed sequences; invalid ones
  // are already U+FFFD.
  const std::string in = utf8_lossy(cleaned);
  const long n = static_cast<long>(in.size());

  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  // inside_brackets keeps a ':' within "[...]" from starting a port; password_token_seen marks the
  // first ':' of the userinfo.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Indices outside the input read as kEof; the loop runs one turn with p == n to deliver the end
  // to the current state.
  auto at = [&](long i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : kEof; };
  // The text after p, empty at the last byte.
  auto remaining = [&](long p) { return p + 1 < n ? std::string_view(in).substr(p + 1) : std::string_view(); };
  auto from = [&](long p) { return p < n ? std::string_view(in).substr(p) : std::string_view(); };
  auto special = [&] { return is_special(url.scheme); };

  for (long p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      // Input that does not start with a letter is re-read as scheme-less.
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          // Special schemes that match the base's scheme may be relative without slashes, so
          // "http:foo" against an http base resolves like "foo".
          if (url.scheme == "file") {
            state = State::File;
          } else if (special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining(p).empty() && remaining(p)[0] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Anything else gives an opaque path, e.g. "mailto:x".
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          // No ':' ended the scheme, so parsing restarts at p = 0, since ++p turns -1 into 0, as
          // if there were no scheme.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // Scheme-less input needs a base. An opaque base accepts only a fragment-only reference
        // such as "#x", which keeps its path and query; the loop's ++p skips the '#'.
        if (!base || (base->opaque && c != '#')) return std::nullopt;
        if (base->opaque && c == '#') {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // "//" leads to the authority; anything else resolves against the base.
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      // "//" continues with a new authority; a single "/" keeps the base's authority and starts
      // the path afresh.
      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      // Both branches lead to the authority, so "http:h" without slashes is accepted too. When
      // "//" is present, its second slash is consumed here.
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      // Any number of further '/' and '\' are skipped.
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A second '@' makes the earlier one part of the userinfo: "a@b@h" gives the username
          // "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // Only the first ':' splits the username from the password; later ones are encoded, so
          // "a:b:c@h" gives password "b%3Ac".
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The buffer holds one char per input byte, so rewinding by its size plus one makes the
          // next turn re-read the host text from its first byte.
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = host->text;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // The delimiter is left for PathStart to read.
          --p;
          if (special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = host->text;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checked after each digit, so the value never exceeds 65535 before the check.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      // A file URL starts with an empty host, which a base or a host read in FileHost may replace.
      case State::File:
        url.scheme = "file";
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(from(p)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!starts_with_drive_letter(from(p)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        // The host ends at these bytes; '\' counts for file URLs too.
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // The buffer is kept: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // "localhost" is dropped, leaving an empty host.
            if (host->text == "localhost") {
              url.host_kind = HostKind::Empty;
              url.host.clear();
            } else {
              url.host_kind = host->kind;
              url.host = host->text;
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        // A segment ends here. A ".." segment removes the last segment, and when no slash follows
        // it, an empty one is added, so "/a/b/.." gives "/a/". A "." at the end adds an empty
        // segment, and a "." before a slash adds nothing.
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // The first segment of a file path is normalized, so "C|" becomes "C:".
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they arrive, so a dot test on the buffer sees "%2e" only where
          // the input itself wrote it.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Only C0 controls and non-ASCII bytes are encoded, so spaces stay literal in an opaque
          // path.
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // The query is buffered and encoded at once at '#' or the end; special schemes also encode
        // '\''. The query was set to "" on entering this state, so the dereference is valid.
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        // The fragment was set to "" on entering this state, so the dereference is valid.
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // The loop stops only after the turn at p == n. A state that decremented p at the end gets
    // kEof again in its new state.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::host_name() const {
  // Strips the brackets of an IPv6 host: "[::1]" gives "::1".
  if (host_kind == HostKind::Ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

std::optional<uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

// An authority is written only when a host exists, and the userinfo only when the username or
// password is non-empty.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::None) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && starts_with(path, "//")) {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Only the five network schemes have a tuple origin. A blob URL takes the origin of the http or
// https URL in its path, and everything else, file included, is "null".
std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  if (scheme == "blob") {
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
  }
  return "null";
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query) return pairs;
  std::string_view q = *query;
  size_t start = 0;
  // Items are split on '&' and empty items are skipped, so "a=1&&b" gives ("a","1") and ("b","").
  // The name ends at the first '=', and an item without '=' has an empty value.
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view item = q.substr(start, amp - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  // The base is turned back into a Record so its path can be shortened segment by segment.
  if (base) base_record = record_of(*base);
  auto r = basic_parse(input, base_record ? &*base_record : nullptr);
  if (!r) return std::nullopt;
  return url_of(std::move(*r));
}

std::optional<std::string> file_url_to_path(const Url& url) {
  if (url.scheme != "file" || url.opaque_path) return std::nullopt;
  // Only an empty or absent host, or a Domain host of exactly "localhost", maps to a local path.
  if (url.host_kind != HostKind::Empty && url.host_kind != HostKind::None &&
      !(url.host_kind == HostKind::Domain && url.host == "localhost"))
    return std::nullopt;
  std::string path = percent_decode(url.path);
  // An empty path means the root.
  if (path.empty()) path = "/";
  // A decoded NUL could not be passed on as a file path, so it is refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string path_to_file_url(std::string_view absolute_path) {
  std::string out = "file://";
  if (absolute_path.empty() || absolute_path[0] != '/') out += '/';
  for (char ch : absolute_path) {
    unsigned char b = static_cast<unsigned char>(ch);
    // "%" and "\" are encoded too, so the path comes back unchanged.
    if (b == '%' || b == '\\' || b == '#' || in_set(b, EncodeSet::Path)) {
      static const char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'. Anything else is copied literally: "%41"
    // becomes "A", while "%4g" stays as it is. The decoded bytes are not checked as UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus;
  plus.reserve(text.size());
  // '+' is replaced before decoding, so "a+b%2B" becomes "a b+". Invalid UTF-8 in the result is
  // then replaced.
  for (char c : text) plus += c == '+' ? ' ' : c;
  return utf8_lossy(percent_decode(plus));
}

// True for the app page scheme, or for an http or https URL whose host equals kAppPageHost
// exactly; the port is not compared.
bool is_app_page(const Url& url) {
  if (url.scheme == kAppPageScheme) return true;
  return (url.scheme == "http" || url.scheme == "https") && url.host == kAppPageHost;
}

}  // namespace glimwade::platform
