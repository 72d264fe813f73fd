// The screenshot browser's shared status, its JSON form and the
// "browser-status" event; reading a check's JSON answer.
#include "engine/browser_status.h"

namespace glimwade {

std::string_view browser_phase_name(BrowserPhase phase) {
  switch (phase) {
    case BrowserPhase::Idle: return "idle";
    case BrowserPhase::Checking: return "checking";
    case BrowserPhase::Downloading: return "downloading";
    case BrowserPhase::Ready: return "ready";
    case BrowserPhase::Failed: return "failed";
  }
  return "idle";
}

namespace {
platform::Json text_or_null(const std::optional<std::string>& text) {
  return text ? platform::Json(*text) : platform::Json(nullptr);
}
}  // namespace

platform::AnswerJson write_browser_status_json(const BrowserStatus& status) {
  platform::AnswerJson o = platform::AnswerJson::object();
  o["phase"] = std::string(browser_phase_name(status.phase));
  o["version"] = text_or_null(status.version);
  o["error"] = text_or_null(status.error);
  o["progress"] = text_or_null(status.progress);
  return o;
}

BrowserStatus browser_status_snapshot(BrowserShared& shared) {
  auto g = shared.current.lock();
  if (g.poisoned()) return BrowserStatus{};
  return *g;
}

void store_browser_status(BrowserShared& shared, BrowserStatus status) {
  {
    auto g = shared.current.lock();
    if (!g.poisoned()) *g = std::move(status);
  }
  shared.changed.notify_all();
}

void set_browser_status(BrowserShared& shared, const BrowserStatus& status, platform::WindowHost& host) {
  store_browser_status(shared, status);
  emit_browser_status(host, status);
}

void record_browser_progress(BrowserShared& shared, const std::string& line) {
  auto g = shared.current.lock();
  if (!g.poisoned()) g->progress = line;
}

void emit_browser_status(platform::WindowHost& host, const BrowserStatus& status) {
  // The event payload is a value tree: the host writes its keys in its own order.
  host.emit_event(kBrowserStatusEvent, platform::Json(write_browser_status_json(status)));
}

BrowserCheckReading read_browser_check_result(const platform::Json& value) {
  BrowserCheckReading r;
  if (value.is_object()) {
    auto ok = value.find("ok");
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
      r.available = true;
      auto version = value.find("version");
      if (version != value.end() && version->is_string()) r.version = version->get<std::string>();
      return r;
    }
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) {
      r.reason = error->get<std::string>();
      return r;
    }
  }
  r.reason = "The browser could not start";
  return r;
}

}  // namespace glimwade
