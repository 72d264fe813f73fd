// The `status` answer.
#include "bridge/status.h"

#include <cstdlib>
#include <optional>

#include "engine/diagnostics.h"
#include "engine/engine.h"
#include "mcp/clients.h"
#include "mcp/commands.h"
#include "platform/app_paths.h"
#include "store/data_home.h"
#include "update/daily_check.h"
#include "update/move.h"
#include "update/updater.h"
#include "util/text.h"

namespace glimwade {

using platform::Json;

namespace {

// The AI clients' entries. A failure there (no home folder for the clients'
// files, an unreadable file) belongs in the entries, never in the whole
// answer: the setup page cannot go on without it.
platform::AnswerJson mcp_list(platform::WindowHost& host, const EnginePaths* paths) {
  std::string error;
  try {
    auto list = mcp::status_list(host, paths);
    if (list) return *list;
    error = list.error();
  } catch (const std::exception& e) {
    error = e.what();
  }
  auto list = platform::AnswerJson::array();
  for (mcp::McpClient client : mcp::kStatusOrder) {
    platform::AnswerJson entry;
    entry["client"] = std::string(mcp::client_name(client));
    entry["path"] = nullptr;
    entry["command"] = nullptr;
    entry["ours"] = false;
    entry["error"] = error;
    entry["snippet"] = nullptr;
    entry["lastUsed"] = nullptr;
    list.push_back(std::move(entry));
  }
  return list;
}

// Where the application runs from: its executable stays where it is while
// the process runs.
const std::optional<std::string>& runs_from() {
  static const std::optional<std::string> kind = []() -> std::optional<std::string> {
    if (auto exe = platform::executable_path()) return bundle_location_kind(*exe);
    return std::nullopt;
  }();
  return kind;
}

}  // namespace

Result<platform::AnswerJson> status_reply(platform::WindowHost& host) {
  auto paths = kept_engine_paths(host);

  nlohmann::ordered_json engine;
  {
    auto state = host.state<AppState>();
    if (!state) return Err("state poisoned");
    auto slot = state->engine.lock();
    if (slot.poisoned()) return Err("state poisoned");
    if (!slot->has_value()) {
      engine["running"] = false;
      engine["url"] = nullptr;
      engine["log"] = nullptr;
    } else {
      EngineProcess& e = **slot;
      bool running = !engine_try_wait(e).has_value();
      engine["running"] = running;
      engine["url"] = running ? Json(engine_address(e.port)) : Json(nullptr);
      engine["log"] = utf8_lossy(e.log_path);
    }
  }

  auto home = host.home_dir();
  std::optional<std::string> config_home = home;
  const char* sandbox = std::getenv("GLIMWADE_DESKTOP_CONFIG_HOME");
  const bool sandboxed = sandbox && *sandbox;
  if (sandboxed) config_home = sandbox;

  nlohmann::ordered_json o;
  o["version"] = host.app_version();
  o["runtimeError"] = paths ? Json(nullptr) : Json(paths.error());
  o["node"] = paths ? Json(utf8_lossy(paths->node)) : Json(nullptr);
  o["appRoot"] = paths ? Json(utf8_lossy(paths->root)) : Json(nullptr);
  o["engine"] = engine;
  const std::string feed = update::updater_feed();
  o["updateFeed"] = is_valid_utf8(feed) && update_feed_usable(trim_unicode(feed));
  auto available = update::available_update();
  o["updateAvailable"] = available ? Json(*available) : Json(nullptr);
  o["mcp"] = mcp_list(host, paths ? &*paths : nullptr);
  o["configHome"] = config_home ? Json(utf8_lossy(*config_home)) : Json(nullptr);
  o["sandboxedConfig"] = sandboxed;
  o["runsFrom"] = runs_from() ? Json(*runs_from()) : Json(nullptr);
  o["canMove"] = home ? update::can_move_into(update::applications_folder(*home)) : false;
  return o;
}

}  // namespace glimwade
