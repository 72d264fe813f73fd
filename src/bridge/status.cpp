// The `status` answer.
#include "bridge/status.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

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

// Everything the answer is made of, read afresh at each call. The answer is
// written from this record alone, so an equal record gives the same text.
struct StatusInputs {
  std::string version;
  std::optional<std::string> runtime_error, node, app_root;
  // engine_started means the slot held a process. engine_running means engine_try_wait reported no
  // exit, so a started engine can be not running.
  bool engine_started = false, engine_running = false;
  uint16_t engine_port = 0;
  std::string engine_log;
  bool update_feed = false;
  std::optional<std::string> update_available;
  std::vector<mcp::McpStatusInput> mcp;
  // When set, mcp_list ignores mcp and gives every client this error.
  std::optional<std::string> mcp_error;
  std::optional<std::string> config_home;
  bool sandboxed = false;
  std::optional<std::string> runs_from;
  bool can_move = false;
  // The defaulted comparison covers every field. It is the key of the kept text, so a field added
  // here takes part in it automatically.
  bool operator==(const StatusInputs&) const = default;
};

// The last answer's text and the record it was written from.
struct KeptStatusText {
  // Guards inputs and text together, so the two always belong to the same answer.
  std::mutex m;
  std::optional<StatusInputs> inputs;
  std::shared_ptr<const std::string> text;
};

// Where the application runs from: its executable stays where it is while
// the process runs.
const std::optional<std::string>& runs_from() {
  // Worked out once on first use; it stays none when the executable path cannot be read.
  static const std::optional<std::string> kind = []() -> std::optional<std::string> {
    if (auto exe = platform::executable_path()) return bundle_location_kind(*exe);
    return std::nullopt;
  }();
  return kind;
}

Result<StatusInputs> read_status_inputs(platform::WindowHost& host) {
  StatusInputs in;
  // The engine paths are read before the lock is taken; the lock is held only while the engine
  // fields are copied.
  auto paths = kept_engine_paths(host);
  {
    auto state = host.state<AppState>();
    if (!state) return Err("state poisoned");
    auto slot = state->engine.lock();
    if (slot.poisoned()) return Err("state poisoned");
    if (slot->has_value()) {
      EngineProcess& e = **slot;
      in.engine_started = true;
      in.engine_running = !engine_try_wait(e).has_value();
      in.engine_port = e.port;
      in.engine_log = utf8_lossy(e.log_path);
    }
  }

  auto home = host.home_dir();
  in.config_home = home;
  const char* sandbox = std::getenv("GLIMWADE_DESKTOP_CONFIG_HOME");
  // An empty GLIMWADE_DESKTOP_CONFIG_HOME counts as unset and leaves the host's home folder in
  // place.
  in.sandboxed = sandbox && *sandbox;
  if (in.sandboxed) in.config_home = sandbox;

  in.version = host.app_version();
  if (paths) {
    in.node = utf8_lossy(paths->node);
    in.app_root = utf8_lossy(paths->root);
  } else {
    in.runtime_error = paths.error();
  }
  const std::string feed = update::updater_feed();
  // The feed must be valid UTF-8 before it is trimmed and tested.
  in.update_feed = is_valid_utf8(feed) && update_feed_usable(trim_unicode(feed));
  in.update_available = update::available_update();
  // A failure of the AI clients' entries (no home folder for the clients'
  // files, an unreadable file) belongs in the entries, never in the whole
  // answer: the setup page cannot go on without it.
  try {
    // When the engine paths failed, a null pointer goes in their place.
    auto list = mcp::status_inputs(host, paths ? &*paths : nullptr);
    if (list)
      in.mcp = std::move(*list);
    else
      in.mcp_error = list.error();
  } catch (const std::exception& e) {
    in.mcp_error = e.what();
  }
  in.runs_from = runs_from();
  // Without a home folder there is no applications folder, so moving is reported as impossible.
  in.can_move = home ? update::can_move_into(update::applications_folder(*home)) : false;
  return in;
}

platform::AnswerJson mcp_list(const StatusInputs& in) {
  // On error, the list still has one entry per client in kStatusOrder, carrying the error with the
  // other fields null or false, so the page gets its usual shape.
  if (!in.mcp_error) return mcp::mcp_status_json(in.mcp);
  auto list = platform::AnswerJson::array();
  for (mcp::McpClient client : mcp::kStatusOrder) {
    platform::AnswerJson entry;
    entry["client"] = std::string(mcp::client_name(client));
    entry["path"] = nullptr;
    entry["command"] = nullptr;
    entry["ours"] = false;
    entry["error"] = *in.mcp_error;
    entry["snippet"] = nullptr;
    entry["lastUsed"] = nullptr;
    list.push_back(std::move(entry));
  }
  return list;
}

platform::AnswerJson status_answer(const StatusInputs& in) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // ordered_json keeps keys in the order written, unlike the byte-ordered keys of check_chromium's
  // answer.
  nlohmann::ordered_json engine;
  engine["running"] = in.engine_running;
  // The address is given only while the engine runs, but the log path whenever it has started, so
  // an exited engine's log stays reachable.
  engine["url"] = in.engine_running ? Json(engine_address(in.engine_port)) : Json(nullptr);
  engine["log"] = in.engine_started ? Json(in.engine_log) : Json(nullptr);

  nlohmann::ordered_json o;
  o["version"] = in.version;
  o["runtimeError"] = text_or_null(in.runtime_error);
  o["node"] = text_or_null(in.node);
  o["appRoot"] = text_or_null(in.app_root);
  o["engine"] = std::move(engine);
  o["updateFeed"] = in.update_feed;
  o["updateAvailable"] = text_or_null(in.update_available);
  o["mcp"] = mcp_list(in);
  o["configHome"] = in.config_home ? Json(utf8_lossy(*in.config_home)) : Json(nullptr);
  o["sandboxedConfig"] = in.sandboxed;
  o["runsFrom"] = text_or_null(in.runs_from);
  o["canMove"] = in.can_move;
  return o;
}

}  // namespace

Result<platform::AnswerJson> status_reply(platform::WindowHost& host) {
  auto in = read_status_inputs(host);
  if (!in) return Err(in.error());
  return status_answer(*in);
}

Result<std::shared_ptr<const std::string>> status_text(platform::WindowHost& host) {
  auto in = read_status_inputs(host);
  if (!in) return Err(in.error());
  // The kept record is created on the first call.
  auto kept = host.state_or_make<KeptStatusText>();
  std::lock_guard<std::mutex> lock(kept->m);
  // When nothing has changed, the same shared text is returned without writing it again.
  if (kept->inputs && *kept->inputs == *in) return kept->text;
  // Writing happens under the lock, so concurrent calls with new inputs write one after another.
  auto text = std::make_shared<const std::string>(platform::answer_value_text(status_answer(*in)));
  kept->inputs = std::move(*in);
  kept->text = text;
  return text;
}

}  // namespace glimwade
