#pragma once
// The update feed and versions: the release document the feed serves, the
// package and trusted-comment names a release must carry, and the order of
// versions (semantic-version precedence).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace glimwade::update {

// The platform key of this build in the feed's "platforms" object.
inline constexpr char kPlatform[] = "linux-x86_64";

// One release as the feed lists it for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string pub_date;   // as the feed writes it (may be empty)
  std::string url;        // the package address
  std::string signature;  // the whole minisign signature file (decoded from base64)
};

// Reads the feed's JSON document. None when it is a release document that
// lists no package for this platform (nothing is published for it). Fails
// (with the reason) when the body is no release document: not a JSON
// object, no semantic version, no "platforms" object, or this platform's
// entry without an address or a base64 signature.
Result<std::optional<Release>> parse_feed(std::string_view body);

// Semantic-version precedence: negative, zero or positive as a is lower,
// equal or higher than b (build metadata ignored); none when either text is
// no semantic version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);
// True only when candidate is a semantic version higher than current.
bool is_newer(const std::string& candidate, const std::string& current);

// The package's file name: the last segment of its address's path.
std::string package_file_name(const std::string& url);
// "GlimWade_<version>_linux-x86_64.tar.gz".
std::string package_name_for(const std::string& version);
// The trusted comment a signed package must carry:
// "glimwade <version> linux-x86_64 <file name>".
std::string expected_trusted_comment(const std::string& version, const std::string& file_name);

}  // namespace glimwade::update
