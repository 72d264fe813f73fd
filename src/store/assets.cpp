/*
 * Serves the user-interface files compiled into the executable and the content security policy
 * they need. embedded() gathers the generated tables of Brotli streams and script hashes into an
 * AssetStore; get() then finds an entry by exact path and decompresses it into a fresh string on
 * every call. policy_hashes() merges global hashes with a page's own, and policy_with_hashes()
 * inserts them into the policy text. Free helpers derive a content type from a file extension and
 * turn an app-origin URL into the lookup key that get() expects.
 */
#include "store/assets.h"

#include <brotli/decode.h>

#include "store/config.h"
#include "platform/url.h"

// Made by tools/asset_gen from ui/ (see cmake/gen/assets.cmake).
namespace glimwade::generated {
// Each table array has as many elements as its matching count constant.
struct GeneratedAsset {
  const char* path;
  const unsigned char* data;
  size_t size;
};
struct GeneratedPageHashes {
  const char* page;
  const char* const* hashes;
  size_t count;
};
extern const GeneratedAsset kAssets[];
extern const size_t kAssetCount;
extern const char* const kGlobalScriptHashes[];
extern const size_t kGlobalScriptHashCount;
extern const GeneratedPageHashes kPageHashes[];
extern const size_t kPageHashCount;
}  // namespace glimwade::generated

namespace glimwade {

// Entries keep pointers into the generated tables rather than copies, and those tables live as
// long as the program.
AssetStore AssetStore::embedded() {
  using namespace generated;
  std::vector<AssetEntry> entries;
  for (size_t i = 0; i < kAssetCount; ++i)
    entries.push_back(AssetEntry{kAssets[i].path, reinterpret_cast<const uint8_t*>(kAssets[i].data), kAssets[i].size});
  std::vector<PolicyHash> global;
  for (size_t i = 0; i < kGlobalScriptHashCount; ++i)
    global.push_back(PolicyHash{PolicyHash::Kind::Script, kGlobalScriptHashes[i]});
  std::map<std::string, std::vector<PolicyHash>, std::less<>> pages;
  for (size_t i = 0; i < kPageHashCount; ++i) {
    // operator[] creates an empty list on first use, so repeated page names merge into one list.
    auto& list = pages[kPageHashes[i].page];
    for (size_t j = 0; j < kPageHashes[i].count; ++j)
      list.push_back(PolicyHash{PolicyHash::Kind::Script, kPageHashes[i].hashes[j]});
  }
  return AssetStore(std::move(entries), std::move(global), std::move(pages));
}

AssetStore::AssetStore(std::vector<AssetEntry> entries, std::vector<PolicyHash> global_hashes,
                       std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes)
    : entries_(std::move(entries)), global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {}

std::optional<std::string> AssetStore::get(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path != path) continue;
    // A new decoder per call keeps calls independent of each other.
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    // The buffer starts at the compressed size (64 for an empty stream) and doubles whenever the
    // decoder wants more room: a 1000-byte stream of 5000 decoded bytes grows 1000, 2000, 4000,
    // 8000 and is then cut to 5000.
    out.resize(e.size > 0 ? e.size : 64);
    size_t avail_in = e.size;
    const uint8_t* next_in = e.data;
    size_t written = 0;
    BrotliDecoderResult r;
    for (;;) {
      size_t avail_out = out.size() - written;
      uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // Bytes produced so far follow from what is left of avail_out after each step.
      written = out.size() - avail_out;
      // Any result other than more output ends the loop; since all input is given at once, asking
      // for more input means the stream is cut short.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        out.resize(out.size() * 2);
        continue;
      }
      break;
    }
    BrotliDecoderDestroyInstance(st);
    // A stream that stops early, fails, or carries bytes after its end is
    // no asset.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    out.resize(written);
    return out;
  }
  // Entries are searched in order, so the first entry with the path wins.
  return std::nullopt;
}

std::vector<PolicyHash> AssetStore::policy_hashes(std::string_view page_path) const {
  // Global hashes come first; a page without its own list gets only those.
  std::vector<PolicyHash> out = global_hashes_;
  auto it = page_hashes_.find(page_path);
  if (it != page_hashes_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string content_type_for(std::string_view path) {
  // An extension counts only when the last dot lies after the last slash: "/a.b/c" has none and
  // gets the default type.
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // ASCII letters are lowered, so "INDEX.HTML" is served as HTML.
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

std::optional<std::string> app_asset_key(const std::string& url) {
  auto u = platform::parse_url(url);
  // Any explicit port rejects the URL, even on the right scheme and host.
  if (!u || u->scheme != kAppScheme || u->host != kAppHost || u->port) return std::nullopt;
  // An empty path becomes the root "/".
  std::string path = u->path.empty() ? "/" : u->path;
  if (path[0] != '/') return std::nullopt;
  return platform::percent_decode(path);
}

std::string policy_with_hashes(std::string_view policy, const std::vector<PolicyHash>& hashes) {
  std::string out;
  size_t start = 0;
  // Using <= lets the text after the last ';' be read as well; empty pieces, such as one after a
  // trailing ';', are dropped.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      std::string directive(d);
      std::optional<PolicyHash::Kind> kind;
      // The name must end at a space or at the end, so "script-src-elem" gets no hashes.
      if (d.rfind("script-src", 0) == 0 && (d.size() == 10 || d[10] == ' ')) kind = PolicyHash::Kind::Script;
      if (d.rfind("style-src", 0) == 0 && (d.size() == 9 || d[9] == ' ')) kind = PolicyHash::Kind::Style;
      if (kind) {
        std::string added;
        for (const auto& h : hashes)
          if (h.kind == *kind) added += " " + h.source;
        if (!added.empty()) {
          auto self = directive.find(" 'self'");
          // Hashes go right after 'self' when present, else right after the directive name:
          // "script-src https:" with hash H becomes "script-src H https:".
          size_t at = self == std::string::npos ? directive.find(' ') : self + 7;
          if (at == std::string::npos) at = directive.size();
          directive.insert(at, added);
        }
      }
      // Kept directives are joined with "; ", whatever spacing they had before.
      if (!out.empty()) out += "; ";
      out += directive;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace glimwade
