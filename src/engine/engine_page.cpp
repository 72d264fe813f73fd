// Ensuring a running engine and opening its page in the main window.
#include "engine/engine_page.h"
#include "util/bench_trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/app_state.h"
#include "store/data_home.h"
#include "engine/local_http.h"
#include "platform/app_paths.h"
#include "platform/url.h"
#include "store/privacy.h"
#include "store/project.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"
#include "engine/engine.h"
#include "engine/support.h"

namespace glimwade {

using namespace engine_detail;

namespace {
std::mutex g_hooks_mutex;
std::function<void(platform::WindowHost&)> g_browser_preparer;
std::function<void(platform::WindowHost&, const std::string&)> g_privacy_waiter;
}  // namespace

void set_browser_preparer(std::function<void(platform::WindowHost&)> prepare) {
  std::lock_guard<std::mutex> l(g_hooks_mutex);
  g_browser_preparer = std::move(prepare);
}

void set_privacy_waiter(std::function<void(platform::WindowHost&, const std::string&)> start) {
  std::lock_guard<std::mutex> l(g_hooks_mutex);
  g_privacy_waiter = std::move(start);
}

std::string engine_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

bool is_usable_section(std::string_view section) {
  if (section.empty() || section.size() > 24) return false;
  for (char c : section)
    if (!(c == '-' || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string engine_page_target(const std::string& address, const std::optional<std::string>& section) {
  if (section && is_usable_section(*section)) return address + "?settings&sec=" + *section;
  return address;
}

Result<std::string> ensure_engine(platform::WindowHost& host, bool force_restart) {
  auto state = host.state<AppState>();
  if (!state) return Err("state poisoned");
  if (state->exiting) return Err("GlimWade is quitting");
  auto start = state->start_lock.lock();
  if (start.poisoned()) return Err("state poisoned");
  {
    auto slot = state->engine.lock();
    if (slot.poisoned()) return Err("state poisoned");
    if (slot->has_value()) {
      EngineProcess& current = **slot;
      bool ended = engine_try_wait(current).has_value();
      if (!ended && !force_restart) return engine_address(current.port);
      EngineProcess old = std::move(current);
      slot->reset();
      release_engine_process(old);
    }
  }

  auto data_dir = data_home(host);
  if (!data_dir) {
    stop_child_groups();
    return Err(data_dir.error());
  }
  if (auto writable = check_folder_writable(*data_dir); !writable) {
    stop_child_groups();
    return Err(writable.error());
  }
  auto launched = launch_engine(host);
  if (!launched) {
    stop_child_groups();
    return Err(launched.error());
  }
  EngineProcess engine = std::move(*launched);
  const pid_t pid = engine.child.pid();

  auto slot = state->engine.lock();
  unregister_starting(state.get(), pid);
  if (slot.poisoned()) {
    release_engine_process(engine);
    return Err("state poisoned");
  }
  if (state->exiting) {
    release_engine_process(engine);
    return Err("GlimWade is quitting");
  }
  if (slot->has_value()) {
    EngineProcess stale = std::move(**slot);
    slot->reset();
    release_engine_process(stale);
  }
  const uint16_t port = engine.port;
  slot->emplace(std::move(engine));
  return engine_address(port);
}

Status open_engine_page(platform::WindowHost& host, const std::optional<std::string>& section, bool force_restart) {
  std::function<void(platform::WindowHost&)> prepare;
  {
    std::lock_guard<std::mutex> l(g_hooks_mutex);
    prepare = g_browser_preparer;
  }
  if (prepare) prepare(host);

  // Commands and the menu call this on a pool thread already: the start
  // runs here, not in a second task waited for.
  Result<std::string> address = Err("");
  try {
    address = ensure_engine(host, force_restart);
  } catch (const std::exception& e) {
    return Err(std::string("the engine start failed: ") + e.what());
  } catch (...) {
    return Err("the engine start failed");
  }
  if (!address) return Err(address.error());
  const std::string target = engine_page_target(*address, section);
  if (!host.has_window(platform::kMainWindow)) return Err("the main window is closed");
  if (!platform::parse_url(target)) return Err("bad url " + target + ": invalid URL");
  bench_mark("navigate-engine");
  if (auto nav = host.navigate(platform::kMainWindow, target); !nav) return Err(nav.error());
  return {};
}

void signal_engine_error(platform::WindowHost& host) {
  if (!host.has_window(platform::kMainWindow)) return;
  (void)host.eval_script(platform::kMainWindow, "window.dispatchEvent(new CustomEvent('shell:engine-error'))");
}

Result<nlohmann::json> start_engine(platform::WindowHost& host, const std::optional<std::string>& section) {
  if (auto opened = open_engine_page(host, section, false); !opened) return Err(opened.error());
  if (section && *section == "privacy") {
    auto data_dir = data_home(host);
    if (data_dir && !read_privacy_choice(*data_dir).chosen) {
      std::function<void(platform::WindowHost&, const std::string&)> waiter;
      {
        std::lock_guard<std::mutex> l(g_hooks_mutex);
        waiter = g_privacy_waiter;
      }
      if (waiter) waiter(host, *data_dir);
    }
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> restart_engine(platform::WindowHost& host, const std::optional<std::string>& section) {
  if (auto opened = open_engine_page(host, section, true); !opened) {
    eprintln("restart failed: " + opened.error());
    signal_engine_error(host);
    return Err(opened.error());
  }
  return nlohmann::json(nullptr);
}

void restart_engine_from_menu(platform::WindowHost& host) { (void)restart_engine(host, std::nullopt); }


namespace {
std::atomic<bool> g_engine_page_shown{false};
}  // namespace

bool engine_page_shown() { return g_engine_page_shown.load(); }
void set_engine_page_shown(bool shown) { g_engine_page_shown.store(shown); }

std::optional<uint64_t> engine_page_load(platform::WindowHost& host) {
  auto port = engine_port(host);
  if (!port) return std::nullopt;
  auto page = host.committed_page(platform::kMainWindow);
  if (!page) return std::nullopt;
  auto url = platform::parse_url(page->url);
  if (!url || url->scheme != "http" || url->host_kind != platform::HostKind::Ipv4 || url->host != "127.0.0.1")
    return std::nullopt;
  if (url->port != port) return std::nullopt;
  return page->generation;
}

}  // namespace glimwade
