/*
 * Decides whether a calling window's page may use engine-only commands or receive the person key.
 * run_check reads the window's address and copies the engine's port and key out of AppState under
 * its lock. When the page could be a project page, it fetches the project ports from the engine,
 * then reads the address again and refuses if it changed during the fetch before applying
 * engine_page_allowed. check_http_caller is a lighter test against allowed_page_ports that reads
 * no address itself.
 */
#include "bridge/page_check.h"

#include <algorithm>

#include "engine/app_state.h"
#include "engine/local_http.h"
#include "shell/pages.h"
#include "platform/task_runtime.h"
#include "platform/url.h"

namespace glimwade {
namespace {

// Reads the calling window's address; none when it cannot be read.
std::optional<std::string> page_address(platform::WindowHost& host, const std::string& label) {
  auto url = host.webview_url(label);
  if (!url) return std::nullopt;
  return *url;
}

// A copy taken under the lock, so the lock is already released when the blocking HTTP fetch runs.
struct EngineCopy {
  uint16_t port = 0;
  std::string person_key;
};

Result<EngineCopy> copy_engine(platform::WindowHost& host) {
  auto state = host.state<AppState>();
  if (!state) return Err("GlimWade is not running");
  // A poisoned lock and an empty slot (engine never started) both refuse the call, with different
  // messages.
  auto slot = state->engine.lock();
  if (slot.poisoned()) return Err("state poisoned");
  if (!slot->has_value()) return Err("GlimWade is not running");
  return EngineCopy{(*slot)->port, (*slot)->person_key};
}

// Fetches the project ports only when the page may be a project page: it
// has a port other than the engine's, sits in "main" and on 127.0.0.1.
std::vector<uint16_t> project_ports_for(const std::string& label, const std::string& address,
                                        uint16_t engine_port) {
  auto url = platform::parse_url(address);
  if (!url || !url->port || *url->port == engine_port || label != "main" ||
      url->host_kind != platform::HostKind::Ipv4 || url->host != "127.0.0.1")
    return {};
  // The HTTP call runs on the runtime's blocking pool while this caller waits for its result.
  return platform::TaskRuntime::instance().spawn_blocking([engine_port] { return fetch_project_ports(engine_port); }).join();
}

// The shared steps of the page check and person_key.
Result<EngineCopy> run_check(platform::WindowHost& host, const std::string& label, const std::string& refusal) {
  auto first = page_address(host, label);
  if (!first) return Err(refusal);
  auto engine = copy_engine(host);
  if (!engine) return Err(engine.error());
  auto ports = project_ports_for(label, *first, engine->port);
  // The address is read a second time because the page may have navigated during the fetch. A
  // mismatch is refused rather than judging an address the caller no longer has.
  auto second = page_address(host, label);
  if (!second || *second != *first) return Err(refusal);
  if (!engine_page_allowed(label, *first, engine->port, ports)) return Err(refusal);
  return engine;
}

}  // namespace

bool engine_page_allowed(const std::string& label, const std::string& page_url, uint16_t engine_port,
                         const std::vector<uint16_t>& project_ports) {
  if (label != "main") return false;
  auto url = platform::parse_url(page_url);
  if (!url || url->scheme != "http") return false;
  if (url->host_kind == platform::HostKind::None || url->host != "127.0.0.1") return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  // http's default port 80 is elided by the parser, so an explicit ":80" is
  // indistinguishable from none: both are refused, as the engine never uses 80.
  if (!url->port || *url->port == 0) return false;
  // Example: with engine port 4000 and project ports [5173], port 5173 or 4000 passes and 8080 is
  // refused.
  return *url->port == engine_port || port_listed(*url->port, project_ports);
}

std::vector<uint16_t> parse_project_ports(std::string_view body) {
  std::vector<uint16_t> out;
  // Parsing without exceptions gives a discarded value for malformed text, which yields no ports.
  auto v = platform::Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return out;
  auto it = v.find("ports");
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Unsigned and signed integers are read separately, and floats and strings are skipped. For
    // example, [3000, -1, 0, 70000, "4000", 5173.5] gives [3000].
    if (e.is_number_unsigned()) {
      auto n = e.get<uint64_t>();
      if (n >= 1 && n <= 65535) out.push_back(static_cast<uint16_t>(n));
    } else if (e.is_number_integer()) {
      auto n = e.get<int64_t>();
      if (n >= 1 && n <= 65535) out.push_back(static_cast<uint16_t>(n));
    }
  }
  return out;
}

bool port_listed(uint16_t port, const std::vector<uint16_t>& ports) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::vector<uint16_t> fetch_project_ports(uint16_t engine_port) {
  auto reply = local_http_get(engine_port, "/api/projects/children");
  // A transport failure and any status other than 200 both give an empty list, so only the
  // engine's own port can pass.
  if (!reply || reply->status != 200) return {};
  return parse_project_ports(reply->body);
}

Status check_engine_page(platform::WindowHost& host, const std::string& label, const std::string& refusal) {
  auto r = run_check(host, label, refusal);
  if (!r) return Err(r.error());
  return {};
}

Result<platform::Json> person_key(platform::WindowHost& host, const std::string& label) {
  auto r = run_check(host, label, "this page may not have the person key");
  if (!r) return Err(r.error());
  return platform::Json(r->person_key);
}

Status check_http_caller(platform::WindowHost& host, const std::string& label, const std::string& page_url,
                         const std::string& command) {
  const std::string refusal = "this page may not call " + command;
  if (label != "main") return Err(refusal);
  auto url = platform::parse_url(page_url);
  // Unlike engine_page_allowed, the host must be parsed as IPv4; an absent port is refused, and no
  // fetch is made here.
  if (!url || url->scheme != "http" || url->host_kind != platform::HostKind::Ipv4 || url->host != "127.0.0.1" ||
      !url->username.empty() || !url->password.empty() || !url->port)
    return Err(refusal);
  auto state = host.state<AppState>();
  // The lock guard is a temporary released at the end of the test; a poisoned engine lock alone
  // refuses the call.
  if (state && state->engine.lock().poisoned()) return Err("state poisoned");
  if (!port_listed(*url->port, allowed_page_ports(host))) return Err(refusal);
  return {};
}

}  // namespace glimwade
