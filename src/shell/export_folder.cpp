// The show_export_folder command: the page check, the project folder from
// the page's own server, the confinement to its export folder, and the
// hand-over to the file manager.
#include "shell/export_folder.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "engine/page_check.h"
#include "engine/local_http.h"
#include "platform/open_external.h"
#include "platform/url.h"
#include "util/files.h"
#include "util/text.h"

namespace glimwade {
namespace {

// Splits a path into its non-empty parts, so "/a//b/" gives {"a", "b"}; repeated and trailing
// slashes vanish, and "/" or "" give no parts at all.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// With a null buffer realpath allocates the result, which is copied and freed here; none when any
// part of the path is missing or cannot be resolved.
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim_path(const std::string& text) {
  return std::string(is_valid_utf8(text) ? trim_unicode(text) : trim_ascii(text));
}

}  // namespace

// Compares whole parts, so "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc". ".." is not resolved,
// so both paths must already be real ones.
bool path_within(std::string_view outer, std::string_view inner) {
  auto o = components(outer);
  auto i = components(inner);
  if (i.size() < o.size()) return false;
  for (size_t k = 0; k < o.size(); ++k)
    if (o[k] != i[k]) return false;
  return true;
}

Result<ExportTarget> resolve_export_target(std::string_view state_body, const std::optional<std::string>& path) {
  auto state = platform::Json::parse(state_body, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return Err(kExportNoProject);
  auto root_it = state.find("root");
  if (root_it == state.end() || !root_it->is_string()) return Err(kExportNoProject);
  const std::string root = root_it->get<std::string>();
  // The root comes from the server's reply; it must be an absolute text with no NUL before
  // realpath sees it.
  if (root.empty() || root[0] != '/' || root.find('\0') != std::string::npos) return Err(kExportNoProject);

  auto project = real_path(root);
  if (!project) return Err(kExportProjectMissing);
  // The project path is already real, so the joined path can only differ from its resolved form
  // when ".glimwade" or "export" is a link.
  const std::string joined = join_path(join_path(*project, ".glimwade"), "export");
  auto exports = real_path(joined);
  if (!exports) return Err(kExportNothingYet);
  // Neither ".glimwade" nor "export" may lead elsewhere.
  if (components(*exports) != components(joined) || !is_folder(*exports)) return Err(kExportOutside);

  // An absent or blank path means the export folder itself, shown as a folder.
  std::string wanted = path ? trim_path(*path) : std::string();
  if (wanted.empty()) return ExportTarget{*exports, true};
  if (wanted.size() > kExportPathLimit || wanted.find('\0') != std::string::npos) return Err(kExportOutside);
  // A relative path is taken under the export folder; realpath then resolves "..", "." and links,
  // so "../x" or a link leading out fails the containment check.
  if (wanted[0] != '/') wanted = join_path(*exports, wanted);
  auto target = real_path(wanted);
  if (!target) return Err(kExportGone);
  if (!path_within(*exports, *target)) return Err(kExportOutside);
  return ExportTarget{*target, is_folder(*target)};
}

Status show_export_target(const ExportTarget& target) {
  Status shown = target.folder ? platform::open_folder(target.path) : platform::reveal_in_file_manager(target.path);
  if (!shown) return Err(kExportNoFileManager);
  return {};
}

CommandAnswer show_export_folder_command(platform::WindowHost& host, const platform::Invocation& call,
                                         const CommandArgs& a) {
  auto path = a.optional_text("path");
  if (!path) return Err(path.error());
  if (!check_engine_page(host, call, kExportRefusal)) return Err(kExportRefusal);
  // The port of the page that sent the call: the server that names the project.
  auto url = platform::parse_url(call.page_url);
  // The parsed URL keeps no port when it is the scheme's default, so such pages are refused along
  // with port 0.
  if (!url || !url->port || *url->port == 0) return Err(kExportRefusal);
  const uint16_t port = *url->port;

  auto reply = local_http_get(port, "/api/state");
  if (!reply || reply->status != 200) return Err(kExportNotAnswering);
  auto target = resolve_export_target(reply->body, *path);
  if (!target) return Err(target.error());
  if (auto shown = show_export_target(*target); !shown) return Err(shown.error());
  // A success answers null to the page.
  return platform::AnswerJson(nullptr);
}

}  // namespace glimwade
