// The update feed's release document, package names and version order.
#include "update/feed.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "store/config.h"
#include "util/files.h"

namespace glimwade::update {
namespace {

// Empty text is not numeric, so an empty identifier compares as alphanumeric.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Compares dot-separated pre-release identifiers by the semantic-version rules.
int compare_pre_release(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is higher than any pre-release
  if (b.empty()) return -1;
  size_t i = 0, j = 0;
  while (true) {
    // i passes a.size() only after the last identifier is used; when one list runs out first it is
    // the lower, e.g. alpha before alpha.1.
    const bool a_end = i > a.size(), b_end = j > b.size();
    if (a_end || b_end) return a_end == b_end ? 0 : (a_end ? -1 : 1);
    size_t ai = a.find('.', i), bj = b.find('.', j);
    if (ai == std::string::npos) ai = a.size();
    if (bj == std::string::npos) bj = b.size();
    std::string_view x(a.data() + i, ai - i), y(b.data() + j, bj - j);
    const bool xn = all_digits(x), yn = all_digits(y);
    // Stripping leading zeros lets 007 equal 7, and comparing length, then text, orders numbers of
    // any length without converting them.
    if (xn && yn) {
      // Numeric identifiers: longer (without leading zeros) is larger.
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers are lower than alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
    i = ai + 1;
    j = bj + 1;
  }
}

// Whitespace is skipped; decoded output is never longer than the text, so text.size() bytes
// suffice. Any other bad character or padding gives no value.
std::optional<std::string> decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

// The core numbers decide first and pre-release only on a tie: 1.10.0 against 1.9.0 gives 1 since
// 10 > 9. A version parse_semver rejects gives no order.
std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  if (x->major != y->major) return x->major < y->major ? -1 : 1;
  if (x->minor != y->minor) return x->minor < y->minor ? -1 : 1;
  if (x->patch != y->patch) return x->patch < y->patch ? -1 : 1;
  return compare_pre_release(x->pre_release, y->pre_release);
}

bool is_newer(const std::string& candidate, const std::string& current) {
  auto c = compare_versions(candidate, current);
  return c && *c > 0;
}

Result<std::optional<Release>> parse_feed(std::string_view body) {
  // Parsed without exceptions: malformed JSON is discarded and gets the same error as a
  // non-object.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Err("the update feed is not a JSON object");
  Release r;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string() || !parse_semver(version->get<std::string>()))
    return Err("the update feed names no valid version");
  r.version = version->get<std::string>();
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) r.notes = notes->get<std::string>();
  if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string()) r.pub_date = date->get<std::string>();
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return Err("the update feed lists no platforms");
  auto entry = platforms->find(kPlatform);
  // No entry for this platform answers an empty optional, not an error.
  if (entry == platforms->end()) return std::optional<Release>();
  if (!entry->is_object()) return Err(std::string("the update feed's entry for ") + kPlatform + " is not an object");
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
    return Err(std::string("the update feed gives no package address for ") + kPlatform);
  if (sig == entry->end() || !sig->is_string())
    return Err(std::string("the update feed gives no signature for ") + kPlatform);
  auto decoded = decode_base64(sig->get<std::string>());
  // An empty decoded signature is refused like undecodable text.
  if (!decoded || decoded->empty()) return Err("the update feed's signature is not base64");
  r.url = url->get<std::string>();
  r.signature = std::move(*decoded);
  return std::optional<Release>(std::move(r));
}

std::string package_file_name(const std::string& url) {
  std::string path = url;
  // Query and fragment are cut before base_name takes the last part of the path.
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  return base_name(path);
}

std::string package_name_for(const std::string& version) {
  return "GlimWade_" + version + "_" + kPlatform + ".tar.gz";
}

// E.g. version 1.2.0 with package_name_for's file gives "glimwade 1.2.0 <platform>
// GlimWade_1.2.0_<platform>.tar.gz", with kPlatform for <platform>.
std::string expected_trusted_comment(const std::string& version, const std::string& file_name) {
  return "glimwade " + version + " " + kPlatform + " " + file_name;
}

}  // namespace glimwade::update
