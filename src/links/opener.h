#pragma once
// The opener of saved web pages and internet shortcuts: reads one dropped or
// opened file and finds the web address it stands for. Three kinds of file
// by five extensions: saved HTML pages (htm, html, xhtml), web locations
// (webloc) and internet shortcuts (url).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimwade {

// At most this much of a file is read; the rest is ignored.
inline constexpr size_t kLinkFileReadLimit = 512 * 1024;

enum class LinkFileKind {
  NotLinkFile,  // unknown extension, or not a readable regular file
  NoAddress,    // a link file without a usable address
  Address,      // `address` holds the normalized web address
};

struct LinkFileResult {
  LinkFileKind kind = LinkFileKind::NotLinkFile;
  std::string address;
};

// Blocking. Anything that is not a regular file (a folder, a named pipe, a
// device) is not a link file; it is never read.
LinkFileResult read_link_file(const std::string& path);

// The extension of the path's last component, ASCII-lowered; none when the
// name has no extension or it is not valid UTF-8.
std::optional<std::string> link_file_extension(std::string_view path);

std::optional<std::string> webloc_link(std::string_view text);
std::optional<std::string> url_file_link(std::string_view text);
std::optional<std::string> html_link(std::string_view text);

// One tag's attributes (lower-cased name, decoded value), in order.
using TagAttributes = std::vector<std::pair<std::string, std::string>>;
// The tags named `name` (given in lower case), in document order.
std::vector<TagAttributes> find_tags(std::string_view text, std::string_view name);

// Replaces &quot; &#39; &lt; &gt; &amp; (each over the whole text, in that
// order); no other references are decoded.
std::string decode_entities(std::string_view text);

}  // namespace glimwade
