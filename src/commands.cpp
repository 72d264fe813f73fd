/*
 * Routes commands from pages to their bodies. A static table maps each command name to a body and
 * says whether it runs on the calling thread or on the TaskRuntime. dispatch_command looks up the
 * name and checks callers whose page is outside the app origin. It then wraps the arguments in
 * CommandArgs and answers either at once or from a spawned task. command_handler turns an unknown
 * name into a not-found error, and status_reply builds the JSON for the status command.
 */
#include "commands.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <unistd.h>

#include "app_state.h"
#include "build_config.h"
#include "command_args.h"
#include "data_home.h"
#include "diagnostics.h"
#include "engine.h"
#include "menu.h"
#include "page_check.h"
#include "permissions.h"
#include "pages.h"
#include "platform/app_paths.h"
#include "platform/task_runtime.h"
#include "platform/url.h"
#include "privacy.h"
#include "project.h"
#include "quit.h"
#include "title.h"
#include "util/text.h"

namespace glimwade {
namespace {

using platform::Invocation;
using platform::Json;

// MainThread bodies run and respond inside dispatch_command, on its caller's thread. Task bodies
// run on the TaskRuntime and respond from there.
enum class Runs { MainThread, Task };

using Answer = platform::AnswerJson;
using Body = std::function<Result<Answer>(platform::WindowHost&, const Invocation&, const CommandArgs&)>;

struct Entry {
  Runs runs;
  Body body;
};

// Keeps the error text unchanged. On success the value must convert to AnswerJson.
template <typename T>
Result<Answer> to_json(const Result<T>& r) {
  if (!r) return Err(r.error());
  return Answer(*r);
}

Result<Answer> not_in_this_build(const std::string& name) {
  return Err(name + " is not available in this build");
}

// Absent optionals become JSON null, so all four keys are always present. For example, a Ready
// status with no error or progress gives null "error" and "progress".
Answer browser_status_json(const BrowserStatus& s) {
  Answer o;
  o["phase"] = std::string(browser_phase_name(s.phase));
  o["version"] = s.version ? Json(*s.version) : Json(nullptr);
  o["error"] = s.error ? Json(*s.error) : Json(nullptr);
  o["progress"] = s.progress ? Json(*s.progress) : Json(nullptr);
  return o;
}

// A function-local static, built once on the first call; C++ makes that first initialization
// thread-safe.
const std::map<std::string, Entry>& command_table() {
  static const std::map<std::string, Entry> table = {
      {"status", {Runs::MainThread, [](auto& host, auto&, auto&) { return status_reply(host); }}},
      {"quit_reply",
       {Runs::MainThread,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          // Arguments are checked in order, so the first bad one decides the error returned.
          auto id = a.u64("id");
          if (!id) return Err(id.error());
          auto answer = a.required_text("answer");
          if (!answer) return Err(answer.error());
          return Answer(quit::quit_reply(host, *id, *answer));
        }}},
      {"person_key",
       {Runs::Task, [](auto& host, const Invocation& call, auto&) { return to_json(person_key(host, call.window_label)); }}},
      {"get_project", {Runs::MainThread, [](auto& host, auto&, auto&) { return to_json(get_project(host)); }}},
      {"set_project",
       {Runs::MainThread,
        [](auto& host, const Invocation& call, const CommandArgs& a) -> Result<Answer> {
          // The check only validates "path"; set_project receives the raw arguments.
          if (auto p = a.required_text("path"); !p) return Err(p.error());
          return to_json(set_project(host, call.args));
        }}},
      {"mcp_connect", {Runs::MainThread, [](auto&, auto&, auto&) { return not_in_this_build("mcp_connect"); }}},
      {"mcp_disconnect",
       {Runs::MainThread, [](auto&, auto&, auto&) { return not_in_this_build("mcp_disconnect"); }}},
      {"get_privacy", {Runs::MainThread, [](auto& host, auto&, auto&) { return to_json(get_privacy(host)); }}},
      {"set_privacy",
       {Runs::MainThread,
        [](auto& host, const Invocation& call, const CommandArgs& a) -> Result<Answer> {
          // Both flags may be absent, but when present they must be booleans.
          if (auto u = a.optional_bool("updates"); !u) return Err(u.error());
          if (auto u = a.optional_bool("usage"); !u) return Err(u.error());
          return to_json(set_privacy(host, call.args));
        }}},
      {"pick_folder",
       {Runs::Task,
        [](auto&, auto&, const CommandArgs& a) -> Result<Answer> {
          // The argument is validated before the not-available answer, so a bad "title" gets the
          // argument error instead.
          if (auto t = a.optional_text("title"); !t) return Err(t.error());
          return not_in_this_build("pick_folder");
        }}},
      {"start_engine",
       {Runs::Task,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          auto section = a.optional_text("section");
          if (!section) return Err(section.error());
          return to_json(start_engine(host, *section));
        }}},
      {"restart_engine",
       {Runs::Task,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          auto section = a.optional_text("section");
          if (!section) return Err(section.error());
          return to_json(restart_engine(host, *section));
        }}},
      {"check_update", {Runs::Task, [](auto&, auto&, auto&) { return not_in_this_build("check_update"); }}},
      {"install_update", {Runs::Task, [](auto&, auto&, auto&) { return not_in_this_build("install_update"); }}},
      // The daily check decides by itself whether a check runs; until the
      // updater is built it never does, and the answer is null either way.
      {"start_update_check",
       {Runs::MainThread,
        [](auto& host, auto&, auto&) -> Result<Answer> {
          // Fails only when the data home cannot be found; otherwise the answer is null.
          auto home = data_home(host);
          if (!home) return Err(home.error());
          return Answer(nullptr);
        }}},
      {"mode_changed",
       {Runs::MainThread,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          // "commands" and "side" are only validated; only "kit" reaches mode_changed.
          if (auto m = a.required_text("mode"); !m) return Err(m.error());
          auto kit = a.optional_text("kit");
          if (!kit) return Err(kit.error());
          if (auto c = a.optional_text_list("commands"); !c) return Err(c.error());
          if (auto s = a.optional_bool("side"); !s) return Err(s.error());
          return Answer(mode_changed(host, *kit));
        }}},
      {"agent_command", {Runs::MainThread, [](auto&, auto&, auto&) { return not_in_this_build("agent_command"); }}},
      {"check_chromium", {Runs::Task, [](auto&, auto&, auto&) { return not_in_this_build("check_chromium"); }}},
      {"browser_status",
       {Runs::MainThread,
        [](auto& host, auto&, auto&) -> Result<Answer> {
          // `template` is required because host is a generic-lambda parameter of dependent type.
          // Both browser_status and browser_prepare only read the status here; neither starts a
          // preparation.
          auto state = host.template state<AppState>();
          if (!state) return Err("state not managed");
          return browser_status_json(state->browser->read());
        }}},
      {"browser_prepare",
       {Runs::MainThread,
        [](auto& host, auto&, auto&) -> Result<Answer> {
          auto state = host.template state<AppState>();
          if (!state) return Err("state not managed");
          return browser_status_json(state->browser->read());
        }}},
      {"install_chromium", {Runs::Task, [](auto&, auto&, auto&) { return not_in_this_build("install_chromium"); }}},
      {"cancel_browser_download",
       {Runs::Task, [](auto&, auto&, auto&) { return not_in_this_build("cancel_browser_download"); }}},
      {"copy_diagnostics", {Runs::Task, [](auto& host, auto&, auto&) { return to_json(copy_diagnostics(host)); }}},
      {"show_export_folder",
       {Runs::Task,
        [](auto&, auto&, const CommandArgs& a) -> Result<Answer> {
          if (auto p = a.optional_text("path"); !p) return Err(p.error());
          return not_in_this_build("show_export_folder");
        }}},
      {"move_to_applications",
       {Runs::Task, [](auto&, auto&, auto&) { return not_in_this_build("move_to_applications"); }}},
  };
  return table;
}

// A command that runs the full page check itself, with its own texts
// ("GlimWade is not running" comes before any address check there).
bool runs_own_page_check(const std::string& command) { return command == "person_key"; }

}  // namespace

// Returns false only for a name missing from the table. Otherwise the call is answered, either
// here or later from the task.
bool dispatch_command(platform::WindowHost& host, Invocation call) {
  const auto& table = command_table();
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  const Entry& entry = it->second;
  auto run = [&host, entry](const Invocation& inv) -> Result<Answer> {
    // Pages other than the shell's own (the app origin, as the permission
    // table counts it) reach commands only from the engine's port or a
    // project's.
    if (!is_app_origin_url(inv.page_url) && !runs_own_page_check(inv.command)) {
      // The caller check runs before the arguments are parsed, so a refused page gets the refusal
      // and not an argument error.
      if (auto ok = check_http_caller(host, inv.window_label, inv.page_url, inv.command); !ok)
        return Err(ok.error());
    }
    CommandArgs args(inv.command, inv.args);
    return entry.body(host, inv, args);
  };
  if (entry.runs == Runs::MainThread) {
    call.respond(run(call));
  } else {
    // The Invocation is moved into a shared_ptr so the copyable task lambda owns it until it
    // responds.
    auto shared = std::make_shared<Invocation>(std::move(call));
    platform::TaskRuntime::instance().spawn([shared, run] {
      Result<Answer> answer = Err("command failed");
      // A std::exception thrown by the body becomes an error answer with its text, so the page is
      // still answered.
      try {
        answer = run(*shared);
      } catch (const std::exception& e) {
        answer = Err(e.what());
      }
      shared->respond(std::move(answer));
    });
  }
  return true;
}

platform::CommandHandler command_handler(platform::WindowHost& host) {
  return [&host](Invocation call) {
    // The name and the responder are copied first, because call is moved into dispatch_command and
    // cannot be read afterwards.
    std::string name = call.command;
    auto respond = call.respond;
    if (!dispatch_command(host, std::move(call))) respond(Err("Command " + name + " not found"));
  };
}

Result<platform::AnswerJson> status_reply(platform::WindowHost& host) {
  // A failure here does not fail the reply. It fills "runtimeError" and leaves "node" and
  // "appRoot" null.
  auto paths = engine_paths(host);

  // ordered_json keeps insertion order, so the keys appear in the order they are written below.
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
      // engine_try_wait has a value once the process has ended. After that "url" turns null while
      // "log" keeps the old log path.
      bool running = !engine_try_wait(e).has_value();
      engine["running"] = running;
      engine["url"] = running ? Json(engine_address(e.port)) : Json(nullptr);
      engine["log"] = utf8_lossy(e.log_path);
    }
  }

  auto home = host.home_dir();
  // A missing home fails the whole reply, even when the sandbox variable would replace it.
  if (!home) return Err("no home folder found");
  std::string config_home = *home;
  // Only a set, non-empty GLIMWADE_DESKTOP_CONFIG_HOME replaces the home; an empty value counts as
  // unset. "sandboxedConfig" below uses the same test.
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
  o["mcp"] = Json::array();
  o["configHome"] = utf8_lossy(config_home);
  const char* sandbox = std::getenv("GLIMWADE_DESKTOP_CONFIG_HOME");
  o["sandboxedConfig"] = sandbox && *sandbox;
  std::optional<std::string> runs_from;
  // "runsFrom" stays null when the executable's path cannot be found.
  if (auto exe = platform::executable_path()) runs_from = bundle_location_kind(*exe);
  o["runsFrom"] = runs_from ? Json(*runs_from) : Json(nullptr);
  o["canMove"] = false;
  return o;
}

}  // namespace glimwade
