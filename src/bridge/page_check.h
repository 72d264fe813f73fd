#pragma once
// Which loopback pages may call the shell. The engine serves its own pages
// and the pages of open projects on 127.0.0.1, and the main window may show
// any other local server too; commands from http pages are only answered for
// the engine's own port and the ports the engine names for its projects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// The decision rule: window "main", an http page on 127.0.0.1 with an
// explicit non-zero port and no user name or password, whose port is the
// engine's or one of the project ports.
bool engine_page_allowed(const std::string& label, const std::string& page_url, uint16_t engine_port,
                         const std::vector<uint16_t>& project_ports);
// {"ports":[...]} of /api/projects/children: the integers 1 to 65535.
std::vector<uint16_t> parse_project_ports(std::string_view body);
bool port_listed(uint16_t port, const std::vector<uint16_t>& ports);
// GET /api/projects/children on the engine; any failure gives no ports.
std::vector<uint16_t> fetch_project_ports(uint16_t engine_port);

// The full check for a calling window; blocks (run it in a task). The error
// is "state poisoned", "GlimWade is not running" or `refusal`.
Status check_engine_page(platform::WindowHost& host, const std::string& label, const std::string& refusal);

// The `person_key` command body (blocks; run it in a task).
Result<platform::Json> person_key(platform::WindowHost& host, const std::string& label);

// The check every command from a page that is not an app page passes before
// the dispatcher runs it: window "main", http on exactly 127.0.0.1, and the
// running engine's port or a port listed in projects.json.
Status check_http_caller(platform::WindowHost& host, const std::string& label, const std::string& page_url,
                         const std::string& command);

}  // namespace glimwade
