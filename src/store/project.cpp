/*
 * Resolves and stores the project folder. get_project reads the saved "path" from project.json in
 * the app configuration folder, then falls back to $GLIMWADE_PROJECT, then to <home>/GlimWade.
 * set_project validates a chosen folder, creates it and writes it as the saved path. Both commands
 * shape their answers through reply_project_choice, which adds the home-based default or null.
 */
#include "store/project.h"

#include <cstdlib>
#include <sys/stat.h>

#include "platform/command_args.h"
#include "util/files.h"
#include "util/text.h"

namespace glimwade {
namespace {

// The "path" of project.json when it is an absolute folder, as stored.
std::optional<std::string> saved_path(const std::string& settings_path) {
  auto text = read_file(settings_path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("path");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  std::string path = it->get<std::string>();
  // The stored value is used untrimmed; only a leading "/" is required. A relative or non-string
  // path falls through to the next source.
  if (!starts_with(path, "/")) return std::nullopt;
  return path;
}

}  // namespace

Result<std::string> project_settings_path(platform::WindowHost& host) {
  auto dir = host.app_config_dir();
  if (!dir) return Err("the application configuration folder could not be found");
  return join_path(*dir, "project.json");
}

Result<ProjectChoice> resolve_project_folder(const std::string& settings_path,
                                             const std::optional<std::string>& home) {
  std::optional<std::string> env;
  // The environment value is read only when it is valid UTF-8, and it is trimmed before its own
  // absoluteness check. "  /srv/p " therefore yields "/srv/p", marked as chosen.
  if (const char* v = std::getenv("GLIMWADE_PROJECT"); v && is_valid_utf8(v)) env = v;
  std::optional<std::string> fallback;
  if (home) fallback = join_path(*home, "GlimWade");

  if (auto saved = saved_path(settings_path)) return ProjectChoice{*saved, true, fallback};
  if (env) {
    std::string trimmed(trim_unicode(*env));
    if (starts_with(trimmed, "/")) return ProjectChoice{trimmed, true, fallback};
  }
  // Only the home fallback reports chosen = false. Every choice carries the fallback as its
  // default, so the page can offer it.
  if (fallback) return ProjectChoice{*fallback, false, fallback};
  return Err("no home folder, so no default project folder");
}

Result<OrderedJson> reply_project_choice(const Result<ProjectChoice>& choice) {
  if (!choice) return Err(choice.error());
  const ProjectChoice& c = *choice;
  // Refused before the object is built, because JSON text must be UTF-8.
  if (!is_valid_utf8(c.path) || (c.default_path && !is_valid_utf8(*c.default_path)))
    return Err("path contains invalid UTF-8 characters");
  OrderedJson o = OrderedJson::object();
  o["path"] = c.path;
  o["chosen"] = c.chosen;
  o["default"] = c.default_path ? OrderedJson(*c.default_path) : OrderedJson(nullptr);
  return o;
}

Result<OrderedJson> get_project(platform::WindowHost& host) {
  // A missing home folder is not an error here; it only fails later if neither a saved path nor
  // the environment supplies a folder.
  auto home = host.home_dir();
  auto settings = project_settings_path(host);
  if (!settings) return Err(settings.error());
  return reply_project_choice(resolve_project_folder(*settings, home));
}

Result<ProjectChoice> save_project_choice(const std::string& settings_path, const std::string& folder) {
  // Arguments come from JSON and are UTF-8; anything else cannot be stored.
  if (!is_valid_utf8(folder)) return Err("path contains invalid UTF-8 characters");
  std::string path(trim_unicode(folder));
  if (!starts_with(path, "/")) return Err("Choose a folder by its full path.");
  struct stat st;
  // A path that does not exist yet passes this check and is created below, with its missing
  // parents.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return Err(utf8_lossy(path) + " is a file, not a folder.");
  if (auto r = create_dir_all(path); !r) return Err("Could not create " + utf8_lossy(path) + ": " + r.error());
  std::string settings_dir = parent_dir(settings_path);
  if (auto r = create_dir_all(settings_dir); !r)
    return Err("cannot create " + utf8_lossy(settings_dir) + ": " + r.error());
  nlohmann::json stored = nlohmann::json::object();
  stored["path"] = path;
  // The fixed ".tmp" name is overwritten by the next save. The stored object holds only "path".
  if (auto r = atomic_write(settings_path, settings_path + ".tmp", stored.dump()); !r)
    return Err("cannot save " + utf8_lossy(settings_path) + ": " + r.error());
  // The default is left empty, so the set_project answer carries "default": null, unlike
  // get_project.
  return ProjectChoice{path, true, std::nullopt};
}

Result<OrderedJson> set_project(platform::WindowHost& host, const platform::Json& args) {
  auto folder = CommandArgs("set_project", args).required_text("path");
  if (!folder) return Err(folder.error());
  auto settings = project_settings_path(host);
  if (!settings) return Err(settings.error());
  return reply_project_choice(save_project_choice(*settings, *folder));
}

}  // namespace glimwade
