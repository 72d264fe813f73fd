/*
 * Supplies this build's fixed configuration, a strict parser for semantic versions, and the
 * assembly of the application context. app_configuration() fills identity, security policy, bundle
 * lists and facility settings in the plugins JSON object, whose accessors read them back with type
 * checks. build_app_context() adds the permission table built from the command list, checks that
 * the version parses, fills the package details, and moves the asset store into shared read-only
 * ownership. A version that does not parse throws, and the context is not built.
 */
#include "store/config.h"

#include <sodium.h>

#include <stdexcept>

#include "build_config.h"
#include "updater_pubkey.h"

namespace glimwade {
namespace {

// Empty text is never all digits.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool parse_number(const std::string& s, unsigned long& out) {
  // Leading zeros such as "01" are refused, and the 18-digit cap bounds the text handed to
  // std::stoul.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return false;
  out = std::stoul(s);
  return true;
}

// A dot-separated list of non-empty parts made of ASCII letters, digits and '-'. With
// numeric_rule, which pre-release uses, an all-digit part may not start with 0, so "rc.01" fails
// while build "001" passes.
bool valid_identifiers(const std::string& s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  // Using <= checks the part after the last dot, so a trailing dot such as "rc." yields an empty
  // part and fails.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  std::string core = text;
  // Build metadata is split off first at the first '+', so a '-' inside it stays there:
  // "1.0.0+a-b" has build "a-b" and no pre-release.
  auto plus = core.find('+');
  if (plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
  }
  // The first '-' starts the pre-release, so "0.6.3-beta.1+exp" gives 0, 6, 3, pre-release
  // "beta.1" and build "exp".
  auto dash = core.find('-');
  if (dash != std::string::npos) {
    v.pre_release = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
  }
  auto d1 = core.find('.');
  if (d1 == std::string::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string::npos || core.find('.', d2 + 1) != std::string::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::string AppConfiguration::updater_pubkey() const {
  auto it = plugins.find("updater");
  // A missing updater entry, or a pubkey that is no string, gives an empty key.
  if (it == plugins.end() || !it->contains("pubkey") || !(*it)["pubkey"].is_string()) return "";
  return (*it)["pubkey"].get<std::string>();
}

std::vector<std::string> AppConfiguration::deep_link_schemes() const {
  std::vector<std::string> out;
  auto it = plugins.find("deep-link");
  if (it == plugins.end()) return out;
  const auto& d = *it;
  // Entries that are not strings are skipped.
  if (d.contains("desktop") && d["desktop"].contains("schemes") && d["desktop"]["schemes"].is_array())
    for (const auto& s : d["desktop"]["schemes"])
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

AppConfiguration app_configuration() {
  AppConfiguration c;
  c.product_name = "GlimWade";
  c.executable_name = "GlimWade";
  c.version = build::kVersion;
  c.identifier = build::kIdentifier;
  // Pages reach the shell only through the window host's bridge, which
  // needs no connection of its own: connect-src opens nothing.
  c.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src 'none'";
  c.page_folder = "../ui";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns",  "icons/icon.ico",    "icons/icon.png"};
  c.external_binaries = {"binaries/glimwade-node"};

  // The key file's bytes are base64 encoded whole; an empty constant leaves the key empty.
  std::string key_file = generated::kUpdaterPubkeyFile;
  std::string pubkey;
  if (!key_file.empty()) {
    // sodium_base64_ENCODED_LEN counts room for the terminating NUL, which the resize below
    // removes.
    pubkey.resize(sodium_base64_ENCODED_LEN(key_file.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(pubkey.data(), pubkey.size(), reinterpret_cast<const unsigned char*>(key_file.data()),
                      key_file.size(), sodium_base64_VARIANT_ORIGINAL);
    pubkey.resize(pubkey.size() - 1);  // the terminating NUL
  }
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {kDeepLinkScheme}}}}};
  // The endpoint list is empty.
  c.plugins["updater"] = {{"endpoints", nlohmann::json::array()},
                          {"pubkey", pubkey},
                          {"windows", {{"installMode", "passive"}}}};
  return c;
}

AppContext build_app_context(AssetStore assets, const std::vector<AppCommand>& commands) {
  AppContext ctx;
  ctx.config = app_configuration();
  // The table is built once from the commands and shared read-only.
  ctx.permissions = std::make_shared<const PermissionTable>(build_permission_table(commands));
  auto v = parse_semver(ctx.config.version);
  // Start-up receives this exception when the version constant does not parse.
  if (!v) throw std::runtime_error("the version \"" + ctx.config.version + "\" is not a semantic version");
  ctx.package.name = ctx.config.product_name;
  ctx.package.version = *v;
  ctx.package.version_text = ctx.config.version;
  ctx.package.description = "GlimWade desktop app";
  ctx.package.package_name = "glimwade-desktop";
  // The store is moved into shared const ownership, so every holder reads the same store.
  ctx.assets = std::make_shared<const AssetStore>(std::move(assets));
  return ctx;
}

}  // namespace glimwade
