/*
 * Decides whether a call sent from a page may be answered. run_check and admit_caller both copy
 * the engine's port and person key from AppState, ask the engine for its project ports when the
 * page could be a project page, and then apply engine_page_allowed and project_page_held.
 * run_check also requires the window to still show the calling load after the blocking fetch.
 * project_page_held asks the kernel who owns the port and keeps, in one RefusedLoads record per
 * host, the loads that failed, so they stay refused. Address parsing is cached per thread because
 * successive checks mostly see the same address.
 */
#include "engine/page_check.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "engine/app_state.h"
#include "engine/local_http.h"
#include "engine/port_owner.h"
#include "platform/task_runtime.h"
#include "platform/url.h"

namespace glimwade {
namespace {

// A page makes call after call from one address: each thread keeps the
// last address it parsed.
const std::optional<platform::Url>& parsed_address(const std::string& address) {
  // One cached entry per thread; `filled` tells an empty first address apart from a cached one.
  thread_local std::string last;
  thread_local std::optional<platform::Url> url;
  thread_local bool filled = false;
  if (!filled || address != last) {
    // A failed parse is cached too, as none.
    url = platform::parse_url(address);
    last = address;
    filled = true;
  }
  // The reference stays valid only until this thread next calls with a different address.
  return url;
}

struct EngineCopy {
  uint16_t port = 0;
  std::string person_key;
};

Result<EngineCopy> copy_engine(platform::WindowHost& host) {
  auto state = host.state<AppState>();
  // A host without AppState is treated as no engine.
  if (!state) return Err("GlimWade is not running");
  auto slot = state->engine.lock();
  if (slot.poisoned()) return Err("state poisoned");
  if (!slot->has_value()) return Err("GlimWade is not running");
  // The port and key are copied so the lock is released on return.
  return EngineCopy{(*slot)->port, (*slot)->person_key};
}

// Whether the page may be a project page: it has a port other than the
// engine's, sits in "main" and on 127.0.0.1. Only then is the engine asked.
bool may_be_project_page(const std::string& label, const std::string& address, uint16_t engine_port) {
  const auto& url = parsed_address(address);
  return url && url->port && *url->port != engine_port && label == platform::kMainWindow &&
         url->host_kind == platform::HostKind::Ipv4 && url->host == "127.0.0.1";
}

std::vector<uint16_t> project_ports_for(const std::string& label, const std::string& address,
                                        uint16_t engine_port) {
  // Pages that cannot be project pages get no ports, and the engine is not asked.
  if (!may_be_project_page(label, address, engine_port)) return {};
  return fetch_project_ports(engine_port);
}

// The loads found served by someone else than the user, by window (a
// record of the host, which numbers the loads); only
// the newest few of a window are kept (calls of older loads are dropped by
// the host anyway).
class RefusedLoads {
 public:
  void add(const std::string& label, uint64_t generation) {
    std::lock_guard<std::mutex> l(m_);
    auto& loads = by_label_[label];
    loads.insert(generation);
    while (loads.size() > 16) loads.erase(loads.begin());
  }
  bool contains(const std::string& label, uint64_t generation) {
    std::lock_guard<std::mutex> l(m_);
    auto it = by_label_.find(label);
    return it != by_label_.end() && it->second.count(generation) > 0;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::set<uint64_t>> by_label_;
};

// The host's record, made at its first use.
RefusedLoads& refused_loads(platform::WindowHost& host) {
  // state_or_make gives one record per host, shared by every thread.
  return *host.state_or_make<RefusedLoads>();
}

// Whether the window still shows the load that sent the call.
bool still_the_calling_page(platform::WindowHost& host, const platform::Invocation& call) {
  auto page = host.committed_page(call.window_label);
  // All three must match: a reload of the same address changes the generation, and a navigation
  // changes the address.
  return page && page->generation == call.page_generation && page->url == call.page_url;
}

// The shared steps of the page check and person_key, on the address the
// call was sent from.
Result<EngineCopy> run_check(platform::WindowHost& host, const platform::Invocation& call,
                             const std::string& refusal) {
  if (call.page_url.empty()) return Err(refusal);
  auto engine = copy_engine(host);
  if (!engine) return Err(engine.error());
  // The fetch blocks, so the window can move on meanwhile; that is why the calling page is checked
  // again after it.
  auto ports = project_ports_for(call.window_label, call.page_url, engine->port);
  if (!still_the_calling_page(host, call)) return Err(refusal);
  if (!engine_page_allowed(call.window_label, call.page_url, engine->port, ports)) return Err(refusal);
  // Always true for pages that are not project candidates, so the engine's own pages pass here.
  if (!project_page_held(host, call.window_label, call.page_generation, call.page_url, engine->port))
    return Err(refusal);
  // The key returned is the one read before the checks, which is what person_key hands out.
  return engine;
}

}  // namespace

bool engine_page_allowed(const std::string& label, const std::string& page_url, uint16_t engine_port,
                         const std::vector<uint16_t>& project_ports) {
  if (label != platform::kMainWindow) return false;
  const auto& url = parsed_address(page_url);
  if (!url || url->scheme != "http") return false;
  if (url->host_kind == platform::HostKind::None || url->host != "127.0.0.1") return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  // http's default port 80 is elided by the parser, so an explicit ":80" is
  // indistinguishable from none: both are refused, as the engine never uses 80.
  if (!url->port || *url->port == 0) return false;
  return *url->port == engine_port || port_listed(*url->port, project_ports);
}

std::vector<uint16_t> parse_project_ports(std::string_view body) {
  std::vector<uint16_t> out;
  auto v = platform::Json::parse(body, nullptr, false);
  // Parsed without exceptions; invalid JSON or a non-object gives no ports.
  if (v.is_discarded() || !v.is_object()) return out;
  auto it = v.find("ports");
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Floats, strings and out-of-range numbers are skipped and repeats kept:
    // {"ports":[5173,0,-1,70000,"8080"]} gives [5173].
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
  // On failure or a status other than 200 no ports come back, so only the engine's own port can
  // pass.
  if (!reply || reply->status != 200) return {};
  return parse_project_ports(reply->body);
}

Status check_engine_page(platform::WindowHost& host, const platform::Invocation& call, const std::string& refusal) {
  auto r = run_check(host, call, refusal);
  if (!r) return Err(r.error());
  return {};
}

Result<platform::Json> person_key(platform::WindowHost& host, const platform::Invocation& call) {
  auto r = run_check(host, call, caller_refusal("person_key"));
  if (!r) return Err(r.error());
  // The key is returned as a JSON string.
  return platform::Json(r->person_key);
}

bool project_page_held(platform::WindowHost& host, const std::string& label, uint64_t generation,
                       const std::string& page_url, uint16_t engine_port) {
  if (!may_be_project_page(label, page_url, engine_port)) return true;
  RefusedLoads& refused = refused_loads(host);
  // A refusal sticks for that load without asking the kernel again.
  if (refused.contains(label, generation)) return false;
  const auto& url = parsed_address(page_url);
  if (url && held_by_this_user(*url)) return true;
  // An address that fails to parse is recorded as refused too.
  refused.add(label, generation);
  return false;
}

void check_loaded_page(platform::WindowHost& host) {
  auto port = engine_port(host);
  auto page = host.committed_page(platform::kMainWindow);
  // Runs only with a running engine and a committed page; the result is discarded, and the call
  // matters for recording a refusal.
  if (port && page) (void)project_page_held(host, platform::kMainWindow, page->generation, page->url, *port);
}

std::string caller_refusal(const std::string& command) {
  if (command == "person_key") return "this page may not have the person key";
  if (command == "show_export_folder") return "this page may not open folders";
  // Example: caller_refusal("open_x") gives "this page may not call open_x".
  return "this page may not call " + command;
}

void admit_caller(platform::WindowHost& host, const platform::Invocation& call, std::function<void(Status)> done) {
  const std::string refusal = caller_refusal(call.command);
  auto engine = copy_engine(host);
  if (!engine) return done(Err(engine.error()));
  const uint16_t engine_port = engine->port;
  if (!may_be_project_page(call.window_label, call.page_url, engine_port))
    return done(engine_page_allowed(call.window_label, call.page_url, engine_port, {}) ? Status{} : Status(Err(refusal)));
  // The call's fields are copied by value for the task, while the host is captured by reference
  // and so has to outlive it.
  auto label = call.window_label;
  auto address = call.page_url;
  const uint64_t generation = call.page_generation;
  // Shared so the same callback can run either in the task or here when the task does not start.
  auto shared_done = std::make_shared<std::function<void(Status)>>(std::move(done));
  auto started =
      platform::TaskRuntime::instance().try_execute([&host, shared_done, label, address, generation, engine_port,
                                                     refusal] {
        // Runs on a pool thread; the fetch blocks it for up to the HTTP time-outs.
        auto ports = fetch_project_ports(engine_port);
        const bool allowed = engine_page_allowed(label, address, engine_port, ports) &&
                             project_page_held(host, label, generation, address, engine_port);
        (*shared_done)(allowed ? Status{} : Status(Err(refusal)));
      });
  // A task that could not start answers with its error, so `done` still runs once.
  if (!started) (*shared_done)(Err(started.error()));
}

}  // namespace glimwade
