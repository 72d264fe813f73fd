// The screenshot browser's commands: check_chromium, browser_status,
// browser_prepare, install_chromium and cancel_browser_download.
#include "browser/commands.h"

#include "engine/app_state.h"

namespace glimwade::browser {

namespace {

platform::AnswerJson browser_status_json(const BrowserStatus& s) {
  platform::AnswerJson o;
  o["phase"] = std::string(browser_phase_name(s.phase));
  o["version"] = s.version ? platform::Json(*s.version) : platform::Json(nullptr);
  o["error"] = s.error ? platform::Json(*s.error) : platform::Json(nullptr);
  o["progress"] = s.progress ? platform::Json(*s.progress) : platform::Json(nullptr);
  return o;
}

}  // namespace

CommandAnswer status_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto state = host.state<AppState>();
  if (!state) return Err("state not managed");
  return browser_status_json(state->browser->read());
}

CommandAnswer prepare_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto state = host.state<AppState>();
  if (!state) return Err("state not managed");
  return browser_status_json(state->browser->read());
}

CommandAnswer check_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("check_chromium"); }
CommandAnswer install_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("install_chromium"); }
CommandAnswer cancel_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("cancel_browser_download"); }

}  // namespace glimwade::browser
