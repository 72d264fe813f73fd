#pragma once
// The application's identity and settings, fixed when it is built, and the
// application context that start-up hands to the window host: the
// configuration, the embedded pages, the package details and the permission
// table. Built once, read-only afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/assets.h"
#include "store/permissions.h"
#include "platform/window_host.h"

namespace glimwade {

// The app-page origin: the window host serves the embedded pages under its
// own scheme on this one host.
inline constexpr const char* kAppScheme = platform::kAppPageScheme;  // "glimwade-app"
inline constexpr char kAppHost[] = "localhost";
inline constexpr const char* kAppOrigin = platform::kAppPageOrigin;  // "glimwade-app://localhost"
// The URL scheme of the application's own links.
inline constexpr char kDeepLinkScheme[] = "glimwade";

struct SemVer {
  unsigned long major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; none when the text is no such
// version.
std::optional<SemVer> parse_semver(const std::string& text);

struct PackageDetails {
  std::string name;         // "GlimWade"
  SemVer version;           // 0.6.3
  std::string version_text; // "0.6.3"
  std::string authors;      // empty
  std::string description;  // "GlimWade desktop app"
  std::string package_name; // "glimwade-desktop"
};

struct AppConfiguration {
  // Identity.
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  // Window host.
  std::string content_security_policy;
  bool global_page_api = true;
  bool freeze_prototype = false;
  bool asset_file_access = false;
  // Build.
  std::string page_folder;  // relative to the configuration folder
  // Bundle.
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  std::optional<std::string> copyright;
  // Facility settings by facility name ("deep-link", "updater"); object keys
  // in byte order.
  nlohmann::json plugins = nlohmann::json::object();

  // The updater's public key: the base64 text of the minisign public-key
  // file named by the build setting GLIMWADE_UPDATER_PUBKEY_FILE.
  std::string updater_pubkey() const;
  std::vector<std::string> deep_link_schemes() const;
};

// The application's configuration record (all constants of this build).
AppConfiguration app_configuration();

struct AppContext {
  AppConfiguration config;
  std::shared_ptr<const AssetStore> assets;
  PackageDetails package;
  // The permission authority: the table built for this context from the
  // application's commands, with the vocabulary it was resolved from.
  std::shared_ptr<const PermissionTable> permissions;
};

// Fills the context. Throws std::runtime_error when a constant is broken
// (a version that is no semantic version); start-up treats that as fatal.
// `commands` are the application's commands with their permission groups
// (the dispatcher's list, handed in by the application's start).
AppContext build_app_context(AssetStore assets, const std::vector<AppCommand>& commands);

}  // namespace glimwade
