// The `status` answer.
#include "bridge/status.h"

#include <cstdlib>
#include <optional>

#include "engine/engine.h"
#include "mcp/commands.h"
#include "menu/menu_bar.h"
#include "platform/app_paths.h"
#include "store/data_home.h"
#include "util/text.h"

namespace glimwade {

using platform::Json;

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
  if (!home) return Err("no home folder found");
  std::string config_home = *home;
  if (const char* sandbox = std::getenv("GLIMWADE_DESKTOP_CONFIG_HOME"); sandbox && *sandbox)
    config_home = sandbox;

  nlohmann::ordered_json o;
  o["version"] = host.app_version();
  o["runtimeError"] = paths ? Json(nullptr) : Json(paths.error());
  o["node"] = paths ? Json(utf8_lossy(paths->node)) : Json(nullptr);
  o["appRoot"] = paths ? Json(utf8_lossy(paths->root)) : Json(nullptr);
  o["engine"] = engine;
  o["updateFeed"] = menu_with_updates();
  o["updateAvailable"] = nullptr;
  o["mcp"] = mcp::status_entries(host);
  o["configHome"] = utf8_lossy(config_home);
  const char* sandbox = std::getenv("GLIMWADE_DESKTOP_CONFIG_HOME");
  o["sandboxedConfig"] = sandbox && *sandbox;
  std::optional<std::string> runs_from;
  if (auto exe = platform::executable_path()) runs_from = bundle_location_kind(*exe);
  o["runsFrom"] = runs_from ? Json(*runs_from) : Json(nullptr);
  o["canMove"] = false;
  return o;
}

}  // namespace glimwade
