// The layout-keeping TOML document: validation and meaning from toml++, the
// statement lexer and the splicing edits.
#include "mcp/toml_document.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace glimwade::mcp {
namespace {

// Bare keys may hold ASCII letters, digits, '_' and '-'; the cast to unsigned char keeps bytes
// above 0x7F from reaching isalnum as negative values.
bool is_bare_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Appends the UTF-8 bytes of code point cp: one byte below 0x80, two below 0x800, three below
// 0x10000, four above. For example 0xE9 gives 0xC3 (0xC0 | 0xE9 >> 6), then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Thrown by Lexer::fail with a message ending in the byte offset; lex_toml and lex_inline_table
// turn it into an Err.
struct LexError {
  std::string text;
};

// Finds where statements, keys and values begin and end in the text it refers to, which must
// outlive it; p_ is the byte it reads next. Only keys and basic strings are decoded: other scalars
// are skipped over unchecked, since TomlDocument::parse has toml++ read the text before the lexer
// does.
class Lexer {
 public:
  explicit Lexer(const std::string& s, size_t at = 0) : s_(s), p_(at) {}

  std::vector<TomlStatement> statements() {
    std::vector<TomlStatement> out;
    // A UTF-8 byte order mark is skipped, so the first statement starts at byte 3 and no statement
    // range covers the mark.
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) p_ = 3;
    // The path of the latest [table] or [[array table]] header; every later key/value line's path
    // starts with it.
    KeyPath table;
    while (p_ < s_.size()) {
      TomlStatement st{};
      // The statement starts at the line's first byte, before any indentation, so removing it
      // takes the indentation too.
      st.begin = p_;
      skip_ws();
      if (at_line_end()) {
        st.kind = TomlStatement::Blank;
        next_line();
      } else if (s_[p_] == '#') {
        st.kind = TomlStatement::Comment;
        next_line();
      } else if (s_[p_] == '[') {
        // Two brackets mean an array-of-tables header; its path carries no element index, so keys
        // under every [[a]] get the same paths.
        bool array = p_ + 1 < s_.size() && s_[p_ + 1] == '[';
        p_ += array ? 2 : 1;
        skip_ws();
        st.path = key();
        skip_ws();
        expect(array ? "]]" : "]");
        st.kind = array ? TomlStatement::ArrayTable : TomlStatement::Table;
        table = st.path;
        line_rest();
      } else {
        KeyPath k = key();
        skip_ws();
        expect("=");
        skip_ws();
        st.kind = TomlStatement::KeyValue;
        // value_begin..value_end is the value's raw text only: for x = 1 # note it spans the 1,
        // and the comment is left to line_rest.
        st.value_begin = p_;
        value();
        st.value_end = p_;
        // key_from marks where the line's own key begins: after [a], the line b.c = 1 gets the
        // path a, b, c with key_from 1.
        st.key_from = table.size();
        st.path = table;
        st.path.insert(st.path.end(), k.begin(), k.end());
        line_rest();
      }
      // end is just past the line feed, or the text's end on a last line without one, so
      // consecutive statements cover the text without gaps.
      st.end = p_;
      out.push_back(std::move(st));
    }
    return out;
  }

  // Expects p_ on '{' and returns with p_ on the closing '}', not past it; value() steps over it.
  // Commas between members are skipped without being counted, and each entry's range leaves out
  // the commas and white space around it.
  std::vector<InlineEntry> inline_entries() {
    std::vector<InlineEntry> out;
    expect("{");
    for (;;) {
      skip_ws_nl();
      if (p_ >= s_.size()) fail("unclosed inline table");
      if (s_[p_] == '}') return out;
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      InlineEntry e;
      e.begin = p_;
      e.key = key();
      skip_ws();
      expect("=");
      skip_ws();
      e.value_begin = p_;
      value();
      e.end = p_;
      out.push_back(std::move(e));
    }
  }

 private:
  // The message records the byte offset p_ where reading stopped.
  [[noreturn]] void fail(const std::string& what) {
    throw LexError{what + " at byte " + std::to_string(p_)};
  }
  // Only '\n' or a '\r\n' pair ends a line; a lone '\r' does not.
  bool at_line_end() const {
    return p_ >= s_.size() || s_[p_] == '\n' || (s_[p_] == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n');
  }
  void next_line() {
    auto nl = s_.find('\n', p_);
    p_ = nl == std::string::npos ? s_.size() : nl + 1;
  }
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  // White space, line ends and comments (inside arrays).
  void skip_ws_nl() {
    for (;;) {
      skip_ws();
      // Inside arrays and inline tables, line ends and comments count as white space; a comment is
      // skipped to just before its '\n', which the next round consumes.
      if (p_ < s_.size() && (s_[p_] == '\n' || s_[p_] == '\r')) {
        ++p_;
      } else if (p_ < s_.size() && s_[p_] == '#') {
        auto nl = s_.find('\n', p_);
        p_ = nl == std::string::npos ? s_.size() : nl;
      } else {
        return;
      }
    }
  }
  // Fails unless the exact token starts at p_, such as "]]" after an array-table key.
  void expect(const char* token) {
    std::string_view t(token);
    if (s_.compare(p_, t.size(), t) != 0) fail("expected " + std::string(t));
    p_ += t.size();
  }
  // After a header or a value: white space, an optional comment, the line end.
  void line_rest() {
    // A comment after the statement is skipped to the next line; any other text before the line
    // end fails, as in a = 1 2.
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '#') {
      next_line();
      return;
    }
    if (!at_line_end()) fail("unexpected text after a statement");
    next_line();
  }

  // A dotted key, with white space allowed around each dot: a . "b c" . d gives the parts a, b c
  // and d.
  KeyPath key() {
    KeyPath out;
    for (;;) {
      out.push_back(simple_key());
      skip_ws();
      if (p_ < s_.size() && s_[p_] == '.') {
        ++p_;
        skip_ws();
        continue;
      }
      return out;
    }
  }
  // Quoted parts are decoded, bare parts taken as written; a position that starts neither, such as
  // '=' or the text's end, fails.
  std::string simple_key() {
    if (p_ >= s_.size()) fail("expected a key");
    if (s_[p_] == '"') return basic_string();
    if (s_[p_] == '\'') return literal_string();
    size_t start = p_;
    while (p_ < s_.size() && is_bare_key_char(s_[p_])) ++p_;
    if (p_ == start) fail("expected a key");
    return s_.substr(start, p_ - start);
  }
  // Reads exactly `digits` hex digits, in either case, into a number: "00E9" gives 0xE9, that is
  // 233.
  uint32_t hex(size_t digits) {
    if (p_ + digits > s_.size()) fail("short escape");
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = s_[p_++];
      if (!std::isxdigit(static_cast<unsigned char>(c))) fail("bad escape");
      v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
  }
  // Starts on the opening quote and returns the decoded content with p_ just past the closing
  // quote; a raw line feed or the text's end before it fails, as does an escape letter outside the
  // listed ones.
  std::string basic_string() {
    std::string out;
    ++p_;
    for (;;) {
      if (p_ >= s_.size() || s_[p_] == '\n') fail("unclosed string");
      char c = s_[p_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) fail("unclosed string");
      char e = s_[p_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u': append_utf8(out, hex(4)); break;
        case 'U': append_utf8(out, hex(8)); break;
        default: fail("bad escape");
      }
    }
  }
  // Starts on the opening quote; the content is copied byte for byte up to the next single quote,
  // with no escapes.
  std::string literal_string() {
    auto close = s_.find('\'', p_ + 1);
    if (close == std::string::npos) fail("unclosed string");
    std::string out = s_.substr(p_ + 1, close - p_ - 1);
    p_ = close + 1;
    return out;
  }
  // A multi-line string: up to two extra quotes may end its content.
  void multiline(char q, bool escapes) {
    p_ += 3;
    for (;;) {
      if (p_ >= s_.size()) fail("unclosed multi-line string");
      if (escapes && s_[p_] == '\\') {
        p_ += 2;
        continue;
      }
      if (s_[p_] == q && s_.compare(p_, 3, std::string(3, q)) == 0) {
        size_t run = 0;
        while (p_ + run < s_.size() && s_[p_ + run] == q) ++run;
        p_ += run;
        return;
      }
      ++p_;
    }
  }
  // True only for the shape YYYY-MM-DD: ten bytes, dashes at positions 4 and 7, digits elsewhere,
  // as in 1979-05-27.
  static bool looks_like_date(std::string_view t) {
    if (t.size() != 10) return false;
    for (size_t i = 0; i < 10; ++i) {
      bool digit = std::isdigit(static_cast<unsigned char>(t[i]));
      if ((i == 4 || i == 7) ? t[i] != '-' : !digit) return false;
    }
    return true;
  }
  // Moves p_ past one value of any kind, recursing into arrays and inline tables; strings are read
  // to find their end, other scalars are taken as a run of bytes.
  void value() {
    if (p_ >= s_.size()) fail("expected a value");
    char c = s_[p_];
    if (c == '"' && s_.compare(p_, 3, "\"\"\"") == 0) return multiline('"', true);
    if (c == '\'' && s_.compare(p_, 3, "'''") == 0) return multiline('\'', false);
    if (c == '"') {
      basic_string();
      return;
    }
    if (c == '\'') {
      literal_string();
      return;
    }
    // Elements, commas, line ends and comments are skipped in any order until the closing ']'.
    if (c == '[') {
      ++p_;
      for (;;) {
        skip_ws_nl();
        if (p_ >= s_.size()) fail("unclosed array");
        if (s_[p_] == ']') {
          ++p_;
          return;
        }
        if (s_[p_] == ',') {
          ++p_;
          continue;
        }
        value();
      }
    }
    if (c == '{') {
      inline_entries();
      // inline_entries stops on the closing '}'; this steps past it.
      ++p_;
      return;
    }
    // A number, boolean, date or time runs until white space, a comma, a closing bracket or brace,
    // or '#'.
    size_t start = p_;
    auto scalar_end = [&] {
      while (p_ < s_.size() && std::string_view(" \t\r\n,]}#").find(s_[p_]) == std::string_view::npos) ++p_;
    };
    scalar_end();
    // A date and a time may be separated by a space.
    if (looks_like_date(std::string_view(s_).substr(start, p_ - start)) && p_ + 1 < s_.size() && s_[p_] == ' ' &&
        std::isdigit(static_cast<unsigned char>(s_[p_ + 1]))) {
      ++p_;
      scalar_end();
    }
    // An empty run, as in a = at the line end or a = followed by a comma, is not a value.
    if (p_ == start) fail("expected a value");
  }

  const std::string& s_;
  size_t p_;
};

// True when `prefix` is a leading part of `path`; an empty prefix matches every path and a path
// matches itself.
bool has_prefix(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool is_header(const TomlStatement& s) { return s.kind == TomlStatement::Table || s.kind == TomlStatement::ArrayTable; }

// A byte range to remove.
struct Edit {
  size_t begin, end;
};

// The byte ranges of every statement under `prefix`. A removed table takes
// its own lines only: its header, its body up to its last key/value line,
// and the one blank line directly above the header (the one insert_after
// writes before a table). Comments above it may belong to the table before
// and stay, as do the lines after its body. A removal that reaches the end
// of a text without a final line ending takes the line ending before it,
// so the text still ends without one.
std::vector<Edit> statement_edits(const std::string& text, const std::vector<TomlStatement>& st,
                                  const KeyPath& prefix) {
  std::vector<Edit> edits;
  // Each key/value line under the prefix is removed whole wherever it sits; lines of a removed
  // table's body are thus covered twice, which apply_edits merges.
  for (size_t i = 0; i < st.size(); ++i) {
    const auto& s = st[i];
    if (s.kind == TomlStatement::KeyValue && has_prefix(s.path, prefix)) {
      edits.push_back({s.begin, s.end});
    } else if (is_header(s) && has_prefix(s.path, prefix)) {
      size_t first = i;
      if (first > 0 && st[first - 1].kind == TomlStatement::Blank) --first;
      size_t last = i;
      // The body ends at the last key/value line before the next header: for [a], x = 1, a
      // comment, a blank line, [b], removing a takes the header and the x line, and the comment
      // and blank line stay.
      for (size_t j = i + 1; j < st.size() && !is_header(st[j]); ++j)
        if (st[j].kind == TomlStatement::KeyValue) last = j;
      // A header with no key/value lines below it removes just itself and the blank line above.
      edits.push_back({st[first].begin, st[last].end});
    }
  }
  // For a = 1, a line feed, b = 2 with no final line feed, removing the b line (bytes 6 to 11)
  // starts one byte earlier, at the line feed, leaving a = 1.
  const bool open_end = !text.empty() && text.back() != '\n';
  for (auto& e : edits) {
    if (open_end && e.end == text.size() && e.begin > 0 && text[e.begin - 1] == '\n')
      e.begin -= (e.begin >= 2 && text[e.begin - 2] == '\r') ? 2 : 1;
  }
  return edits;
}

std::string apply_edits(const std::string& text, std::vector<Edit> edits) {
  // Sorted by start, ranges that overlap are merged into one; ranges that only touch stay
  // separate, which yields the same text.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::vector<Edit> merged;
  for (auto& e : edits) {
    if (!merged.empty() && e.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, e.end);
    } else {
      merged.push_back(e);
    }
  }
  std::string out;
  size_t at = 0;
  for (const auto& e : merged) {
    out.append(text, at, e.begin - at);
    at = e.end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

// Lexes the whole text from its start; a LexError becomes an Err with its message.
Result<std::vector<TomlStatement>> lex_toml(const std::string& text) {
  try {
    return Lexer(text).statements();
  } catch (const LexError& e) {
    return Err(e.text);
  }
}

// Lexes one inline table whose '{' is at byte `at`.
Result<std::vector<InlineEntry>> lex_inline_table(const std::string& text, size_t at) {
  try {
    return Lexer(text, at).inline_entries();
  } catch (const LexError& e) {
    return Err(e.text);
  }
}

Result<toml::table> parse_toml_values(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
    return Err(msg.str());
  }
}

bool same_toml_value(const toml::node& a, const toml::node& b) {
  // Values of different types always differ, so integer 1 and float 1.0 are not the same; after
  // this check each b.as_... below matches a's kind.
  if (a.type() != b.type()) return false;
  if (auto ta = a.as_table()) {
    auto tb = b.as_table();
    // Equal sizes plus every key of a found in b with the same value means the same key set, in
    // any order.
    if (ta->size() != tb->size()) return false;
    for (auto&& [k, v] : *ta) {
      auto other = tb->get(k);
      if (!other || !same_toml_value(v, *other)) return false;
    }
    return true;
  }
  if (auto aa = a.as_array()) {
    auto ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i)
      if (!same_toml_value(*aa->get(i), *ab->get(i))) return false;
    return true;
  }
  if (auto fa = a.as_floating_point()) {
    double x = fa->get(), y = b.as_floating_point()->get();
    // Any NaN equals any NaN, and 0.0 differs from -0.0 although == holds for them.
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  if (auto s = a.as_string()) return s->get() == b.as_string()->get();
  if (auto i = a.as_integer()) return i->get() == b.as_integer()->get();
  if (auto v = a.as_boolean()) return v->get() == b.as_boolean()->get();
  if (auto d = a.as_date()) return d->get() == b.as_date()->get();
  if (auto t = a.as_time()) return t->get() == b.as_time()->get();
  if (auto dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  // A node of any other type counts as different.
  return false;
}

std::string toml_basic_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An empty key, or one with any byte outside the bare set, is quoted: a b becomes "a b", while a-b
// stays bare.
std::string toml_key(const std::string& key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
  return bare ? key : toml_basic_string(key);
}

Result<TomlDocument> TomlDocument::parse(std::string text) {
  // toml++ decides validity and meaning; the lexer must also split the same text, or later edits
  // could not be placed.
  auto values = parse_toml_values(text);
  if (!values) return Err(values.error());
  if (auto lexed = lex_toml(text); !lexed) return Err("its layout could not be read (" + lexed.error() + ")");
  return TomlDocument(std::move(text), std::move(*values));
}

// Only the first line feed is looked at: a carriage return before it gives "\r\n"; otherwise, and
// for a text with no line feed, "\n".
std::string TomlDocument::line_ending() const {
  auto nl = text_.find('\n');
  return nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Replaces bytes begin..end of the text; values_ is not touched, so values() keeps the meaning of
// the text as first parsed.
Status TomlDocument::splice(size_t begin, size_t end, const std::string& with) {
  text_.replace(begin, end - begin, with);
  return {};
}

Status TomlDocument::remove(const KeyPath& prefix) {
  // Members of inline tables first, one at a time (each changes the commas).
  for (size_t rounds = 0;; ++rounds) {
    // Each round removes one member or ends the loop; the limit turns a round that fails to make
    // progress into an error instead of an endless loop.
    if (rounds > text_.size()) return Err("an inline member could not be removed");
    // Offsets move after every splice, so the text is lexed again each round.
    auto st = lex_toml(text_);
    if (!st) return Err(st.error());
    bool removed = false;
    for (const auto& s : *st) {
      // Only a line whose path is a strict prefix of `prefix` and whose value is an inline table
      // can hold a matching member: for prefix mcp_servers.x, the line mcp_servers = { x = {...},
      // y = 1 }. Only members one level inside that table are matched.
      if (s.kind != TomlStatement::KeyValue || s.path.size() >= prefix.size() || !has_prefix(prefix, s.path) ||
          text_[s.value_begin] != '{')
        continue;
      auto entries = lex_inline_table(text_, s.value_begin);
      if (!entries) return Err(entries.error());
      for (size_t i = 0; i < entries->size(); ++i) {
        KeyPath full = s.path;
        full.insert(full.end(), (*entries)[i].key.begin(), (*entries)[i].key.end());
        if (!has_prefix(full, prefix)) continue;
        const auto& e = *entries;
        // A sole member clears the braces, { a = 1 } becoming {}; a member with a successor is cut
        // up to the successor's start, taking its comma, so removing a from { a = 1, b = 2 }
        // leaves { b = 2 }; a last member is cut from the previous member's end, so removing b
        // leaves { a = 1 }.
        if (e.size() == 1)
          splice(s.value_begin + 1, s.value_end - 1, "");
        else if (i + 1 < e.size())
          splice(e[i].begin, e[i + 1].begin, "");
        else
          splice(e[i - 1].end, e[i].end, "");
        removed = true;
        break;
      }
      if (removed) break;
    }
    if (!removed) break;
  }
  // With no inline members left to remove, whole statements under the prefix go: header tables and
  // key/value lines.
  auto st = lex_toml(text_);
  if (!st) return Err(st.error());
  text_ = apply_edits(text_, statement_edits(text_, *st, prefix));
  return {};
}

Status TomlDocument::insert_after(const KeyPath& prefix, const std::string& block) {
  auto st = lex_toml(text_);
  if (!st) return Err(st.error());
  const std::string eol = line_ending();
  std::optional<size_t> last;
  // `last` is the final header or key/value line under the prefix; without one the block goes at
  // the end.
  for (size_t i = 0; i < st->size(); ++i)
    if ((*st)[i].kind != TomlStatement::Blank && (*st)[i].kind != TomlStatement::Comment &&
        has_prefix((*st)[i].path, prefix))
      last = i;
  // The place: before the next table header and the comments directly
  // above it, else the end.
  size_t first = st->size();
  if (last)
    for (size_t i = *last + 1; i < st->size() && first == st->size(); ++i)
      if (is_header((*st)[i])) first = i;
  const bool at_end = first == st->size();
  // Comments directly above that header stay with it, so the block goes above them, but never
  // above `last` itself.
  if (!at_end)
    while (first > *last + 1 && (*st)[first - 1].kind == TomlStatement::Comment) --first;
  // The block is laid out so that removing it (its own lines and the blank
  // line directly above it, see statement_edits) gives back these bytes.
  if (first > 0 && (*st)[first - 1].kind == TomlStatement::Blank) {
    // Blank lines before the place: one more, then the block, before the last of them.
    splice((*st)[first - 1].begin, (*st)[first - 1].begin, eol + block);
  } else if (text_.empty() || text_ == "\xEF\xBB\xBF") {
    // An empty text, or a byte order mark alone, just gets the block.
    text_ += block;
  } else if (at_end && text_.back() != '\n') {
    // A text without a final line ending keeps that: so does the block.
    std::string b = block;
    // The block's final line ending is dropped and two are put before it: a = 1 becomes a = 1, two
    // line feeds, the block; removing the block takes its lines, the blank line, then the line
    // feed before them, giving back a = 1.
    if (b.size() >= eol.size() && b.compare(b.size() - eol.size(), eol.size(), eol) == 0) b.resize(b.size() - eol.size());
    text_ += eol + eol + b;
  } else if (at_end) {
    // A text ending in a line feed gets one blank line, then the block.
    text_ += eol + block;
  } else {
    // Tables written without blank lines between them: none around it either.
    splice((*st)[first].begin, (*st)[first].begin, block);
  }
  return {};
}

// A direct key/value line is looked for, or a member one level inside an inline table whose line's
// path leads to `path`; the first match in text order is replaced. `value` is TOML text as written
// and is not quoted here.
Result<bool> TomlDocument::set_value(const KeyPath& path, const std::string& value) {
  auto st = lex_toml(text_);
  if (!st) return Err(st.error());
  for (const auto& s : *st) {
    if (s.kind != TomlStatement::KeyValue) continue;
    if (s.path == path) {
      splice(s.value_begin, s.value_end, value);
      return true;
    }
    if (s.path.size() >= path.size() || !has_prefix(path, s.path) || text_[s.value_begin] != '{') continue;
    auto entries = lex_inline_table(text_, s.value_begin);
    if (!entries) return Err(entries.error());
    for (const auto& e : *entries) {
      KeyPath full = s.path;
      full.insert(full.end(), e.key.begin(), e.key.end());
      if (full != path) continue;
      // Replaces just the member's value; its key and the commas stay.
      splice(e.value_begin, e.end, value);
      return true;
    }
  }
  return false;
}

// One scan returns at once for an inline table or the `after` key; otherwise a header, then a
// dotted key, then a sub-table header decide where the key goes, in that order.
Status TomlDocument::add_value(const KeyPath& table, const std::string& key, const std::string& value,
                               const std::string& after) {
  auto st = lex_toml(text_);
  if (!st) return Err(st.error());
  const std::string eol = line_ending();
  KeyPath after_path = table;
  after_path.push_back(after);
  // A whole line after the statement `s`, keeping a text without a final line ending so.
  auto line_after = [&](const TomlStatement& s, const std::string& line) {
    // After a last line without a line feed, the new line is preceded by one instead of followed:
    // x = 1 becomes x = 1, a line feed, the new line.
    if (s.end == text_.size() && (text_.empty() || text_.back() != '\n'))
      splice(s.end, s.end, eol + line);
    else
      splice(s.end, s.end, line + eol);
  };
  const TomlStatement* header = nullptr;
  const TomlStatement* dotted = nullptr;
  std::optional<size_t> sub_header;  // the first header of a table below it
  for (size_t i = 0; i < st->size(); ++i) {
    const TomlStatement& s = (*st)[i];
    // Only a [table] header with exactly this path counts; [[table]] does not.
    if (s.kind == TomlStatement::Table && s.path == table) header = &s;
    if (!sub_header && is_header(s) && s.path.size() > table.size() && has_prefix(s.path, table)) sub_header = i;
    if (s.kind != TomlStatement::KeyValue || !has_prefix(s.path, table)) continue;
    // The table is this line's inline table: the member goes after the `after` member if there is
    // one, else after the last member; an empty {} is rewritten as { member }.
    if (s.path == table && text_[s.value_begin] == '{') {
      auto entries = lex_inline_table(text_, s.value_begin);
      if (!entries) return Err(entries.error());
      std::string member = toml_key(key) + " = " + value;
      if (entries->empty()) {
        splice(s.value_begin, s.value_end, "{ " + member + " }");
        return {};
      }
      const InlineEntry* at = &entries->back();
      for (const auto& e : *entries)
        if (!after.empty() && e.key == KeyPath{after}) at = &e;
      splice(at->end, at->end, ", " + member);
      return {};
    }
    if (!after.empty() && s.path == after_path) {
      // The new line repeats the dotted part between the table and the key: after [mcp_servers],
      // the line glimwade.command = ... for table mcp_servers.glimwade gives written = glimwade,
      // so args would be written glimwade.args = value.
      KeyPath written(s.path.begin() + static_cast<std::ptrdiff_t>(s.key_from), s.path.end() - 1);
      std::string prefix;
      for (const auto& part : written) prefix += toml_key(part) + ".";
      line_after(s, prefix + toml_key(key) + " = " + value);
      return {};
    }
    // The first key/value line that defines a key of this table through a dotted key begun above
    // it, as mcp_servers.glimwade.command = ... at the top level for table mcp_servers.glimwade.
    if (!dotted && s.path.size() > table.size() && s.key_from < table.size()) dotted = &s;
  }
  if (header) {
    line_after(*header, toml_key(key) + " = " + value);
    return {};
  }
  if (dotted) {
    std::string prefix;
    // Starts at the line's key_from: for that top-level line, key_from 0 gives the prefix
    // mcp_servers.glimwade.
    for (size_t i = dotted->key_from; i < table.size(); ++i) prefix += toml_key(table[i]) + ".";
    line_after(*dotted, prefix + toml_key(key) + " = " + value);
    return {};
  }
  if (sub_header) {
    // Defined only by its sub-tables' headers: it gets a header of its own
    // with the key, before the first of them and the comments directly
    // above it; a blank line between them unless the tables there follow
    // each other without one.
    size_t at = *sub_header;
    while (at > 0 && (*st)[at - 1].kind == TomlStatement::Comment) --at;
    // A blank line follows the new header only where a blank line, or the text's start, precedes
    // the place.
    const bool spaced = at == 0 || (*st)[at - 1].kind == TomlStatement::Blank;
    std::string name;
    for (const auto& part : table) name += (name.empty() ? "" : ".") + toml_key(part);
    splice((*st)[at].begin, (*st)[at].begin,
           "[" + name + "]" + eol + toml_key(key) + " = " + value + eol + (spaced ? eol : ""));
    return {};
  }
  // No header, dotted key or sub-table defines the table; the message names only its last path
  // part.
  return Err("the table " + (table.empty() ? std::string() : table.back()) + " was not found");
}

}  // namespace glimwade::mcp
