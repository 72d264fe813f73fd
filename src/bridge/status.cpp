// The `status` answer.
#include "bridge/status.h"

#include <cstdlib>
#include <optional>

#include "engine/diagnostics.h"
#include "engine/engine.h"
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
Json mcp_list(platform::WindowHost& host) {
  std::string error;
  try {
    Json list = mcp::status_entries(host);
    if (list.is_array()) return list;
    error = "the AI clients' status could not be read";
  } catch (const std::exception& e) {
    error = e.what();
  }
  Json list = Json::array();
  for (const char* client : {"claude-desktop", "claude-code", "codex", "cursor"}) {
    nlohmann::ordered_json entry;
    entry["client"] = client;
    entry["path"] = nullptr;
    entry["command"] = nullptr;
    entry["ours"] = false;
    entry["error"] = error;
    entry["snippet"] = nullptr;
    entry["lastUsed"] = nullptr;
    list.push_back(Json::parse(entry.dump()));
  }
  return list;
}

}  // namespace

Result<platform::AnswerJson> status_reply(platform::WindowHost& host) {
  auto paths = engine_paths(host);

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
  const std::string feed = update::updater_settings().feed;
  o["updateFeed"] = is_valid_utf8(feed) && update_feed_usable(trim_unicode(feed));
  auto available = update::available_update();
  o["updateAvailable"] = available ? Json(*available) : Json(nullptr);
  o["mcp"] = mcp_list(host);
  o["configHome"] = config_home ? Json(utf8_lossy(*config_home)) : Json(nullptr);
  o["sandboxedConfig"] = sandboxed;
  std::optional<std::string> runs_from;
  if (auto exe = platform::executable_path()) runs_from = bundle_location_kind(*exe);
  o["runsFrom"] = runs_from ? Json(*runs_from) : Json(nullptr);
  o["canMove"] = home ? update::can_move_into(update::applications_folder(*home)) : false;
  return o;
}

}  // namespace glimwade
