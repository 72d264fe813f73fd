#pragma once
// The embedded pages: every file of ui/ stored Brotli-compressed in the
// executable (made by tools/asset_gen at build time), with the script hashes
// that the window host adds to the content security policy of the HTML pages
// it serves. Read-only; every get() decodes anew into its own buffer, so any
// thread may use the store at the same time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimwade {

struct PolicyHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;  // "'sha256-<base64>'"
};

struct AssetEntry {
  std::string_view path;  // "/index.html"
  const uint8_t* data = nullptr;  // one complete Brotli stream
  size_t size = 0;
};

class AssetStore {
 public:
  // The files built into the executable.
  static AssetStore embedded();
  AssetStore(std::vector<AssetEntry> entries, std::vector<PolicyHash> global_hashes,
             std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes);

  // The decoded content of the entry with exactly this path; none when there
  // is no such entry or its stream does not decode.
  std::optional<std::string> get(std::string_view path) const;
  // The global script hashes, then the page's own list.
  std::vector<PolicyHash> policy_hashes(std::string_view page_path) const;
  const std::vector<AssetEntry>& entries() const { return entries_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<PolicyHash> global_hashes_;
  std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes_;
};

// The content type of an asset by its file kind.
std::string content_type_for(std::string_view path);
// The lookup key of an app-page address: its path without query and
// fragment ("/index.html"); none when the address is not on the app origin
// (another scheme or another host).
std::optional<std::string> app_asset_key(const std::string& url);
// The configured policy with the hashes listed after "'self'" in script-src
// (style hashes after "'self'" in style-src).
std::string policy_with_hashes(std::string_view policy, const std::vector<PolicyHash>& hashes);

}  // namespace glimwade
