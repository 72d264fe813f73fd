/*
 * Routes every page command by name through one static table. Each row gives the command's
 * permission group bits, whether it runs inside the call on the main thread or as a task on the
 * TaskRuntime, and either a JSON body or a text body. app_command_list exports names and groups
 * for building the application context at start. dispatch_command looks a call up and runs it, and
 * command_handler wraps it for the host, answering unknown names itself.
 */
#include "bridge/dispatcher.h"
#include "bridge/status.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <unistd.h>

#include "engine/app_state.h"
#include "build_config.h"
#include "platform/command_args.h"
#include "browser/commands.h"
#include "mcp/commands.h"
#include "shell/export_folder.h"
#include "shell/folder_chooser.h"
#include "update/commands.h"
#include "store/data_home.h"
#include "engine/diagnostics.h"
#include "engine/engine.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "engine/page_check.h"
#include "store/permissions.h"
#include "shell/pages.h"
#include "platform/app_paths.h"
#include "platform/task_runtime.h"
#include "platform/url.h"
#include "store/privacy.h"
#include "store/project.h"
#include "shell/quit.h"
#include "shell/title.h"
#include "util/text.h"

namespace glimwade {
namespace {

using platform::Invocation;
using platform::Json;

// MainThread runs the body inside dispatch_command. Task moves the invocation onto the TaskRuntime
// and answers from there.
enum class Runs { MainThread, Task };

using Answer = platform::AnswerJson;
using Body = std::function<Result<Answer>(platform::WindowHost&, const Invocation&, const CommandArgs&)>;

// A command that answers with its value's text, written once and kept while
// what it is made of stays the same.
using TextBody = std::function<Result<std::shared_ptr<const std::string>>(platform::WindowHost&)>;

// Each row names its command once: its permission groups (the permission
// table is built from them), where it runs and its body.
struct Entry {
  // Several groups are combined with |, for example kLoopback | kAppPages for a command allowed
  // from both.
  unsigned groups;  // PermissionGroup bits
  Runs runs;
  Body body;
  // When set, this is used in place of body; the status row has a null body.
  TextBody text = nullptr;
};

// Keeps the error text unchanged and wraps a success in an Answer.
template <typename T>
Result<Answer> to_json(const Result<T>& r) {
  if (!r) return Err(r.error());
  return Answer(*r);
}

// The groups, short: the main window's engine and app pages (loopback), its
// app pages (app pages) and the Settings window's (settings).
constexpr unsigned kLoopback = kGroupMainLoopback;
constexpr unsigned kAppPages = kGroupMainLocal;
constexpr unsigned kSettings = kGroupSettingsLocal;

// A function-local static, built once on first use. std::map keeps the rows in name order, which
// app_command_list passes on.
const std::map<std::string, Entry>& command_table() {
  static const std::map<std::string, Entry> table = {
      {"status", {kLoopback | kAppPages | kSettings, Runs::Task, nullptr, status_text}},
      {"quit_reply",
       {kLoopback, Runs::MainThread,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          // Arguments are checked in order, and the first failure's message becomes the answer.
          auto id = a.u64("id");
          if (!id) return Err(id.error());
          auto answer = a.required_text("answer");
          if (!answer) return Err(answer.error());
          return Answer(quit::quit_reply(host, *id, *answer));
        }}},
      {"person_key",
       {kLoopback, Runs::Task,
        [](auto& host, const Invocation& call, auto&) { return to_json(person_key(host, call)); }}},
      {"get_project", {kAppPages, Runs::MainThread, [](auto& host, auto&, auto&) { return to_json(get_project(host)); }}},
      {"set_project",
       {kAppPages, Runs::MainThread,
        [](auto& host, const Invocation& call, const CommandArgs& a) -> Result<Answer> {
          // path is only checked to be present text here; set_project reads the raw call.args
          // itself.
          if (auto p = a.required_text("path"); !p) return Err(p.error());
          return to_json(set_project(host, call.args));
        }}},
      {"mcp_connect", {kLoopback, Runs::Task, mcp::connect_command}},
      {"mcp_disconnect", {kLoopback, Runs::Task, mcp::disconnect_command}},
      {"get_privacy",
       {kAppPages | kSettings, Runs::MainThread, [](auto& host, auto&, auto&) { return to_json(get_privacy(host)); }}},
      {"set_privacy",
       {kAppPages | kSettings, Runs::MainThread,
        [](auto& host, const Invocation& call, const CommandArgs& a) -> Result<Answer> {
          // Both flags may be absent, but when present they must be booleans. They are checked
          // before set_privacy reads the raw arguments.
          if (auto u = a.optional_bool("updates"); !u) return Err(u.error());
          if (auto u = a.optional_bool("usage"); !u) return Err(u.error());
          return to_json(set_privacy(host, call.args));
        }}},
      {"pick_folder", {kLoopback | kAppPages, Runs::Task, pick_folder_command}},
      {"start_engine",
       {kAppPages, Runs::Task,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          auto section = a.optional_text("section");
          if (!section) return Err(section.error());
          return to_json(start_engine(host, *section));
        }}},
      {"restart_engine",
       {kLoopback | kAppPages, Runs::Task,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          auto section = a.optional_text("section");
          if (!section) return Err(section.error());
          return to_json(restart_engine(host, *section));
        }}},
      {"check_update", {kLoopback | kAppPages | kSettings, Runs::Task, update::check_command}},
      {"install_update", {kSettings, Runs::Task, update::install_command}},
      {"start_update_check", {kAppPages | kSettings, Runs::MainThread, update::start_check_command}},
      {"mode_changed",
       {kLoopback, Runs::MainThread,
        [](auto& host, auto&, const CommandArgs& a) -> Result<Answer> {
          // mode, commands and side are checked for shape only; kit is the only value passed on.
          if (auto m = a.required_text("mode"); !m) return Err(m.error());
          auto kit = a.optional_text("kit");
          if (!kit) return Err(kit.error());
          if (auto c = a.optional_text_list("commands"); !c) return Err(c.error());
          if (auto s = a.optional_bool("side"); !s) return Err(s.error());
          return Answer(mode_changed(host, *kit));
        }}},
      {"agent_command", {kLoopback, Runs::MainThread, mcp::agent_command}},
      {"check_chromium", {kLoopback | kAppPages, Runs::Task, browser::check_command}},
      {"browser_status", {kLoopback | kAppPages, Runs::MainThread, browser::status_command}},
      {"browser_prepare", {kLoopback | kAppPages, Runs::MainThread, browser::prepare_command}},
      {"install_chromium", {kLoopback | kAppPages, Runs::Task, browser::install_command}},
      {"cancel_browser_download", {kLoopback | kAppPages, Runs::Task, browser::cancel_command}},
      {"copy_diagnostics",
       {kLoopback | kAppPages, Runs::Task, [](auto& host, auto&, auto&) { return to_json(copy_diagnostics(host)); }}},
      {"show_export_folder", {kLoopback, Runs::Task, show_export_folder_command}},
      {"move_to_applications", {kAppPages, Runs::Task, update::move_command}},
  };
  return table;
}

}  // namespace

// Feeds build_app_context at start, one AppCommand per row in name order.
std::vector<AppCommand> app_command_list() {
  std::vector<AppCommand> out;
  for (const auto& [name, entry] : command_table()) out.push_back(AppCommand{name, entry.groups});
  return out;
}

// Returns true as soon as the name is found, even when the answer comes later from a task or is an
// error.
bool dispatch_command(platform::WindowHost& host, Invocation call) {
  const auto& table = command_table();
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  const Entry& entry = it->second;
  // Pages other than the shell's own have passed the host's caller check
  // (admit_caller) before the call reached this point.
  auto run = [&host, entry](Invocation& inv) {
    if (!entry.text) {
      // CommandArgs is built from the invocation's own command name and arguments.
      CommandArgs args(inv.command, inv.args);
      inv.respond(entry.body(host, inv, args));
      return;
    }
    auto text = entry.text(host);
    // A host that can take raw text gets the kept text as it is; otherwise the text is parsed back
    // into an Answer.
    if (!text)
      inv.respond(Err(text.error()));
    else if (inv.respond_text)
      inv.respond_text(*text);
    else
      inv.respond(Answer::parse(**text));
  };
  if (entry.runs == Runs::MainThread) {
    run(call);
  } else {
    // The invocation lives in a shared_ptr so both the task and the busy branch can answer it.
    auto shared = std::make_shared<Invocation>(std::move(call));
    auto started = platform::TaskRuntime::instance().try_execute([shared, run] {
      try {
        // Only task bodies have their exceptions turned into error answers; an exception from a
        // MainThread body passes out of dispatch_command.
        run(*shared);
      } catch (const std::exception& e) {
        shared->respond(Err(e.what()));
      }
    });
    // When the runtime refuses the task, the call is still answered, with "GlimWade is busy: " and
    // the runtime's reason.
    if (!started) shared->respond(Err("GlimWade is busy: " + started.error()));
  }
  return true;
}

platform::CommandHandler command_handler(platform::WindowHost& host) {
  // The name and respond are copied before call is moved into dispatch_command, because the
  // moved-from invocation can no longer be relied on for them.
  return [&host](Invocation call) {
    std::string name = call.command;
    auto respond = call.respond;
    if (!dispatch_command(host, std::move(call))) respond(Err("Command " + name + " not found"));
  };
}

}  // namespace glimwade
