/*
 * Finds the web address that a dropped link file stands for. read_link_file picks a parser by the
 * extension from link_file_extension and reads at most kLinkFileReadLimit bytes of a regular file
 * as lossy UTF-8. It then hands the text to url_file_link, webloc_link or html_link, each of which
 * passes its candidate through normalize_web_link. html_link tries a "saved from url" comment
 * first, then the tags that find_tags collects; decode_entities unescapes those attribute values
 * and the webloc string. The functions keep no shared state.
 */
#include "links/opener.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "links/deep_links.h"
#include "util/unicode_words.h"
#include "util/text.h"

namespace glimwade {
namespace {

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Builds the result in a fresh string so replaced text is never searched again; for example,
// replacing "&amp;" in "&amp;amp;" gives "&amp;" in one pass.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// With a repeated attribute, the first occurrence in the tag wins.
const std::string* first_attr(const TagAttributes& attrs, std::string_view name) {
  for (const auto& [n, v] : attrs)
    if (n == name) return &v;
  return nullptr;
}

std::optional<std::string> saved_from_comment(std::string_view text) {
  constexpr std::string_view marker = "saved from url=(";
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t close = text.find(')', at + marker.size());
  if (close == std::string_view::npos) return std::nullopt;
  size_t start = close + 1, end = start;
  while (end < text.size()) {
    size_t n = 1;
    if (unicode_space_at(text, end, &n)) break;
    end += n;
  }
  std::string_view address = text.substr(start, end - start);
  while (ends_with(address, "-->")) address.remove_suffix(3);
  return normalize_web_link(address);
}

}  // namespace

std::string decode_entities(std::string_view text) {
  std::string s(text);
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  // "&amp;" goes last, so "&amp;lt;" decodes to "&lt;" and not to "<".
  replace_all(s, "&amp;", "&");
  return s;
}

std::vector<TagAttributes> find_tags(std::string_view text, std::string_view name) {
  std::vector<TagAttributes> tags;
  // Only the search runs on the lowered copy; offsets are used on `text`, so the copy is taken to
  // have the same length.
  const std::string lower = ascii_lower(text);
  const std::string needle = "<" + std::string(name);
  size_t from = 0;
  while (true) {
    size_t hit = lower.find(needle, from);
    if (hit == std::string::npos) break;
    size_t after = hit + needle.size();
    if (after >= text.size()) break;
    // Requires a boundary after the name, so searching for "<link" does not match "<linkage"; on a
    // miss the search resumes one byte later.
    bool boundary = text[after] == '/' || text[after] == '>' || unicode_space_at(text, after, nullptr);
    if (!boundary) {
      from = hit + 1;
      continue;
    }
    // The tag ends at the first '>', even one inside a quoted value.
    size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) break;
    std::string_view attrs = text.substr(after, gt - after);
    TagAttributes tag;
    size_t i = 0;
    while (i < attrs.size()) {
      while (i < attrs.size() && (ascii_space(attrs[i]) || attrs[i] == '/')) ++i;
      if (i >= attrs.size()) break;
      size_t name_start = i;
      while (i < attrs.size() && !ascii_space(attrs[i]) && attrs[i] != '/' && attrs[i] != '=') ++i;
      std::string attr_name = ascii_lower(attrs.substr(name_start, i - name_start));
      size_t j = i;
      while (j < attrs.size() && ascii_space(attrs[j])) ++j;
      std::string value;
      if (j < attrs.size() && attrs[j] == '=') {
        ++j;
        while (j < attrs.size() && ascii_space(attrs[j])) ++j;
        if (j < attrs.size() && (attrs[j] == '"' || attrs[j] == '\'')) {
          char quote = attrs[j];
          size_t end = attrs.find(quote, j + 1);
          // An unclosed quote takes the rest of the tag as the value.
          if (end == std::string_view::npos) end = attrs.size();
          value = std::string(attrs.substr(j + 1, end - j - 1));
          i = end < attrs.size() ? end + 1 : end;
        } else {
          size_t end = j;
          while (end < attrs.size() && !ascii_space(attrs[end])) ++end;
          value = std::string(attrs.substr(j, end - j));
          i = end;
        }
      }
      // A stray "=value" with no name yields an empty name and is dropped, though its value is
      // still consumed.
      if (!attr_name.empty()) tag.emplace_back(std::move(attr_name), decode_entities(value));
    }
    tags.push_back(std::move(tag));
    from = gt + 1;
  }
  return tags;
}

std::optional<std::string> link_file_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

std::optional<std::string> webloc_link(std::string_view text) {
  size_t key = text.find("<key>URL</key>");
  if (key == std::string_view::npos) return std::nullopt;
  size_t open = text.find("<string>", key);
  if (open == std::string_view::npos) return std::nullopt;
  // 8 is the length of "<string>".
  size_t start = open + 8;
  size_t close = text.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  return normalize_web_link(decode_entities(text.substr(start, close - start)));
}

std::optional<std::string> url_file_link(std::string_view text) {
  bool in_section = false;
  size_t pos = 0;
  // Using <= still visits a last line without a newline, and visits one empty line for empty text.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty() && line.front() == '[') {
      // 18 is the length of "[internetshortcut]"; any other header ends the section, and the key
      // must be in that section.
      in_section = line.size() == 18 && ascii_lower(line) == "[internetshortcut]";
    } else if (in_section) {
      size_t eq = line.find('=');
      // The first "url" key in the section decides, whatever normalize_web_link makes of its
      // value.
      if (eq != std::string_view::npos && ascii_lower(trim_unicode(line.substr(0, eq))) == "url")
        return normalize_web_link(line.substr(eq + 1));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> html_link(std::string_view text) {
  if (auto a = saved_from_comment(text)) return a;
  for (const auto& tag : find_tags(text, "link")) {
    const std::string* rel = first_attr(tag, "rel");
    if (!rel) continue;
    std::string lowered = ascii_lower(*rel);
    bool canonical = false;
    // rel is a space-separated list, so "alternate canonical" matches.
    for (auto word : unicode_words(lowered)) canonical = canonical || word == "canonical";
    if (!canonical) continue;
    if (const std::string* href = first_attr(tag, "href"))
      if (auto a = normalize_web_link(*href)) return a;
  }
  for (const auto& tag : find_tags(text, "meta")) {
    const std::string* prop = first_attr(tag, "property");
    // "name" is consulted only when the tag has no "property" attribute at all.
    if (!prop) prop = first_attr(tag, "name");
    if (!prop || ascii_lower(*prop) != "og:url") continue;
    if (const std::string* content = first_attr(tag, "content"))
      if (auto a = normalize_web_link(*content)) return a;
  }
  for (const auto& tag : find_tags(text, "base")) {
    if (const std::string* href = first_attr(tag, "href"))
      if (auto a = normalize_web_link(*href)) return a;
  }
  return std::nullopt;
}

LinkFileResult read_link_file(const std::string& path) {
  LinkFileResult result;
  auto ext = link_file_extension(path);
  if (!ext) return result;
  bool html = *ext == "htm" || *ext == "html" || *ext == "xhtml";
  if (!html && *ext != "webloc" && *ext != "url") return result;
  // A path with an embedded NUL would be cut short by c_str() and open a different file.
  if (path.find('\0') != std::string::npos) return result;

  // Non-blocking open and a type check before any read: a named pipe or a
  // device dropped on the application must not stall the main thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return result;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return result;
  }
  std::string bytes;
  bytes.resize(kLinkFileReadLimit);
  size_t got = 0;
  bool failed = false;
  // The loop ends at EOF, at the limit, or on a read error; EINTR retries, and any other error
  // yields NotLinkFile.
  while (got < kLinkFileReadLimit) {
    ssize_t n = ::read(fd, bytes.data() + got, kLinkFileReadLimit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return result;
  bytes.resize(got);
  const std::string text = utf8_lossy(bytes);

  std::optional<std::string> address;
  // From here on the result is NoAddress or Address; every earlier return leaves NotLinkFile.
  if (*ext == "url") address = url_file_link(text);
  else if (*ext == "webloc") address = webloc_link(text);
  else address = html_link(text);
  if (address) {
    result.kind = LinkFileKind::Address;
    result.address = std::move(*address);
  } else {
    result.kind = LinkFileKind::NoAddress;
  }
  return result;
}

}  // namespace glimwade
