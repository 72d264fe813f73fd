/*
 * Decides which addresses the main and Settings windows load in place, which go to the desktop's
 * default program and which are dropped, and updates the menu and the engine-page flag after each
 * finished main-window load. Every hook parses the text first and refuses anything that does not
 * parse. App pages always load, a support mailto is only ever handed on, and loopback http
 * addresses are split by port.
 */
#include "shell/pages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/page_check.h"
#include "engine/app_state.h"
#include "engine/port_owner.h"
#include "engine/engine_page.h"
#include "store/data_home.h"
#include "links/deep_links.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "platform/open_external.h"
#include "platform/task_runtime.h"
#include "util/files.h"
#include "util/text.h"
#include "shell/window_state.h"

namespace glimwade {
namespace {

bool is_http(const platform::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

bool on_local_host_text(const platform::Url& url) { return url.host == "127.0.0.1" || url.host == "localhost"; }

}  // namespace

bool is_support_mailto(const platform::Url& url) {
  if (url.scheme != "mailto" || url.path != kSupportAddress) return false;
  // A mailto with no query is accepted. Otherwise every non-empty "&"-separated part must be named
  // subject or body after form decoding and lower-casing, so "?Subject=Hi&&body=x" passes and
  // "?subject=Hi&cc=x" fails.
  if (!url.query) return true;
  std::string_view rest = *url.query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (!part.empty()) {
      std::string name = ascii_lower(platform::form_decode(part.substr(0, part.find('='))));
      if (name != "subject" && name != "body") return false;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return true;
}

bool is_loopback_host(const platform::Url& url) {
  switch (url.host_kind) {
    case platform::HostKind::Domain:
      return ascii_lower(url.host) == "localhost";
    case platform::HostKind::Ipv4:
      return starts_with(url.host, "127.");
    case platform::HostKind::Ipv6:
      return url.host_name() == "::1";
    default:
      return false;
  }
}

bool names_engine_port_elsewhere(const platform::Url& url, std::optional<uint16_t> engine_port) {
  if (!engine_port || !is_http(url) || !is_loopback_host(url) || url.port != engine_port) return false;
  return !(url.host_kind == platform::HostKind::Ipv4 && url.host == "127.0.0.1");
}

std::vector<uint16_t> project_ports(std::string_view text) {
  std::vector<uint16_t> ports;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return ports;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    auto port = element.find("port");
    if (port == element.end() || !port->is_number_integer()) continue;
    // Unsigned and signed integers are read separately so that negatives and values over 65535 are
    // skipped instead of being wrapped into a uint16_t; both 70000 and -1 are dropped.
    if (port->is_number_unsigned()) {
      auto n = port->get<uint64_t>();
      if (n >= 1 && n <= 65535) ports.push_back(static_cast<uint16_t>(n));
    } else {
      auto n = port->get<int64_t>();
      if (n >= 1 && n <= 65535) ports.push_back(static_cast<uint16_t>(n));
    }
  }
  return ports;
}

std::vector<uint16_t> allowed_page_ports(platform::WindowHost& host) {
  std::vector<uint16_t> ports;
  if (auto port = engine_port(host)) ports.push_back(*port);
  auto home = data_home(host);
  // Without a data home, or when projects.json is unreadable or not valid UTF-8, only the engine's
  // port (if any) is allowed.
  if (!home) return ports;
  auto text = read_file(join_path(*home, "projects.json"));
  if (!text || !is_valid_utf8(*text)) return ports;
  for (uint16_t p : project_ports(*text)) ports.push_back(p);
  return ports;
}

void handle_main_page_load(platform::WindowHost& host, const std::string& label, const std::string& url,
                           platform::PageLoadEvent event) {
  if (event != platform::PageLoadEvent::Finished) return;
  auto parsed = platform::parse_url(url);
  // A URL that fails to parse counts as a non-app page, so it sets the engine-page flag and
  // enables the engine items.
  const bool app_page = parsed && is_app_page(*parsed);
  set_engine_page_shown(!app_page);

  auto& menu = host.menu();
  for (const char* id : kEngineDependentItems) {
    if (menu.find_item(id)) (void)menu.set_enabled(id, !app_page);
  }

  (void)label;
  check_loaded_page(host);
  deliver_pending_links(host);
  (void)refresh_recent_projects(host);
}

bool allow_main_navigation(const std::string& text, std::optional<uint16_t> engine_port) {
  auto url = platform::parse_url(text);
  if (!url) return false;
  if (is_app_page(*url)) return true;
  if (url->scheme == "about" || url->scheme == "blob" || url->scheme == "data") return true;
  if (names_engine_port_elsewhere(*url, engine_port)) return false;
  if (is_http(*url)) {
    if (on_local_host_text(*url)) return true;
    platform::open_with_system(url->href());
    return false;
  }
  if (is_support_mailto(*url)) platform::open_with_system(url->href());
  return false;
}

platform::NewWindowResponse handle_main_new_window(platform::WindowHost& host, const std::string& text) {
  const auto refuse = platform::NewWindowResponse::Deny;
  auto url = platform::parse_url(text);
  if (!url) return refuse;
  if (!is_http(*url)) {
    if (is_support_mailto(*url)) platform::open_with_system(url->href());
    return refuse;
  }
  if (is_app_page(*url)) return refuse;
  if (!is_loopback_host(*url)) {
    platform::open_with_system(url->href());
    return refuse;
  }
  const auto running = engine_port(host);
  if (names_engine_port_elsewhere(*url, running)) return refuse;
  // Only plain http with an explicit port can load in the main window; https on loopback and URLs
  // without a port fall through to the desktop.
  if (url->scheme == "http" && url->port) {
    // The engine's page on its one address; a project's page only while
    // what its address reaches on the port is this user's alone. Anything
    // else is treated as a port nobody lists.
    const bool engine = url->port == running;
    bool listed = engine;
    if (!engine) {
      // The list is rebuilt on each call, so a project newly written to projects.json counts at
      // once.
      auto ports = allowed_page_ports(host);
      listed = std::find(ports.begin(), ports.end(), *url->port) != ports.end() && held_by_this_user(*url);
    }
    if (listed) {
      // Made after this handler has returned: from a pool thread the
      // host queues the navigation to the event loop.
      platform::TaskRuntime::instance().execute([&host, href = url->href()] { navigate_main_to(host, href); });
      return platform::NewWindowResponse::NavigatesLater;
    }
  }
  platform::open_with_system(url->href());
  return refuse;
}

void navigate_main_to(platform::WindowHost& host, const std::string& url) {
  // The main window may have closed before this queued task runs; then nothing happens.
  if (!host.has_window(platform::kMainWindow)) return;
  (void)host.navigate(platform::kMainWindow, url);
}

bool allow_settings_navigation(const std::string& text) {
  auto url = platform::parse_url(text);
  if (!url) return false;
  if (is_app_page(*url)) return true;
  // Settings loads only app pages. https and the support mailto go to the desktop, and plain http
  // and everything else are dropped.
  if (url->scheme == "https" || is_support_mailto(*url)) platform::open_with_system(url->href());
  return false;
}

platform::NewWindowResponse handle_settings_new_window(const std::string& text) {
  auto url = platform::parse_url(text);
  if (url && ((url->scheme == "https" && !is_app_page(*url)) || is_support_mailto(*url)))
    platform::open_with_system(url->href());
  return platform::NewWindowResponse::Deny;
}

}  // namespace glimwade
