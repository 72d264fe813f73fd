#pragma once
// The layout-keeping TOML document: toml++ parses and validates the text and
// answers what it means; a small lexer of our own splits the same text into
// statements (table headers, key/value lines, comment and blank lines) so
// that edits splice the text and every byte outside an edit stays as it was.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "util/result.h"

namespace glimwade::mcp {

using KeyPath = std::vector<std::string>;

struct TomlStatement {
  enum Kind { Blank, Comment, Table, ArrayTable, KeyValue } kind;
  size_t begin = 0, end = 0;  // whole lines: from the line's start to after its line feed (or the end)
  KeyPath path;               // a header's key; a key/value line's table followed by its key
  size_t key_from = 0;        // key/value lines: where the key's own part of `path` begins
  size_t value_begin = 0, value_end = 0;  // key/value lines: the value's text
};

// One member of an inline table: its key and the text from the key's first
// byte to the value's last.
struct InlineEntry {
  KeyPath key;
  size_t begin = 0, end = 0;
  size_t value_begin = 0;  // the value's text runs from here to `end`
};

// The statements of a TOML text, in order; an error when the text is not
// laid out as valid TOML is (the caller checks validity with toml++ first).
Result<std::vector<TomlStatement>> lex_toml(const std::string& text);
// The members of the inline table whose text starts at `at` ("{").
Result<std::vector<InlineEntry>> lex_inline_table(const std::string& text, size_t at);

// Reads text with toml++: the table, or the reader's message naming the
// line and column.
Result<toml::table> parse_toml_values(const std::string& text);

// Whether two values are the same (types kept apart; NaN equals NaN).
bool same_toml_value(const toml::node& a, const toml::node& b);

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_basic_string(const std::string& text);
// A key as written: bare when it can be, else a basic string.
std::string toml_key(const std::string& key);

class TomlDocument {
 public:
  // Parses and validates the text (empty text: an empty document).
  static Result<TomlDocument> parse(std::string text);

  const std::string& text() const { return text_; }
  const toml::table& values() const { return values_; }
  // "\r\n" when the document's first line ends so, else "\n".
  std::string line_ending() const;

  // Removes every statement under `prefix`: header tables with their own
  // lines (the header, the body up to its last key/value line, and one blank
  // line directly above the header), key/value lines, and members of inline
  // tables. Comments stay.
  Status remove(const KeyPath& prefix);
  // Inserts `block` (whole lines, the document's line endings) after the
  // last statement under `prefix`, before the next table header and the
  // comments directly above it; at the end when nothing follows. Laid out so
  // that remove() of the block gives back the text byte for byte: a blank
  // line above it where blank lines or the end come before it, none where
  // tables follow each other without blank lines.
  Status insert_after(const KeyPath& prefix, const std::string& block);
  // Replaces the value of the key `path` (a key/value line or a member of
  // an inline table) by `value`; answers false when there is no such key.
  Result<bool> set_value(const KeyPath& path, const std::string& value);
  // Adds `key = value` to the existing table `table`: after its key `after`
  // when it has that key on a line of its own or as a member of its inline
  // table, else on the line after its header, after its first dotted key
  // (written with the same dotted prefix), or at the end of its inline table;
  // a table that only its sub-tables' headers define gets a header of its own
  // with the key, before the first of them.
  Status add_value(const KeyPath& table, const std::string& key, const std::string& value,
                   const std::string& after = "");

 private:
  TomlDocument(std::string text, toml::table values) : text_(std::move(text)), values_(std::move(values)) {}
  Status splice(size_t begin, size_t end, const std::string& with);
  std::string text_;
  toml::table values_;  // as parsed; edits change the text only
};

}  // namespace glimwade::mcp
