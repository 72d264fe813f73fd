#pragma once
// Which loopback pages may call the shell. The engine serves its own pages
// and the pages of open projects on 127.0.0.1, and the main window may show
// any other local server too; calls from http pages are only answered for
// the engine's own port and the ports the engine names for its projects
// (GET /api/projects/children). A call is always judged by the page that
// sent it (its committed address and load), never by what the window shows
// or is about to show.
#include <cstdint>
#include <functional>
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

// The full check for a call; blocks (run it in a task). The error is
// "state poisoned", "GlimWade is not running" or `refusal`. The call's page
// must still be the window's committed load afterwards.
Status check_engine_page(platform::WindowHost& host, const platform::Invocation& call, const std::string& refusal);

// The `person_key` command body (blocks; run it in a task).
Result<platform::Json> person_key(platform::WindowHost& host, const platform::Invocation& call);

// A project page has rights only while every listening socket that its
// address reaches on its port belongs to the user running the shell: asked
// of the kernel when a call arrives and once the page has loaded. A load
// that failed it once keeps no rights, even after the port has come back
// to the user's own server (that page came from someone else). True for
// every page that is not a project page candidate (another port is judged
// by the other rules).
bool project_page_held(platform::WindowHost& host, const std::string& label, uint64_t generation,
                       const std::string& page_url, uint16_t engine_port);
// The check of a page that has loaded in the main window (its page-load
// handler, at each finished load).
void check_loaded_page(platform::WindowHost& host);

// The refusal text of a caller that may not call `command`.
std::string caller_refusal(const std::string& command);

// The check every call from a page that is not an app page passes before
// any command body or host command runs (the host's caller check). Decides
// at once when it can (no engine, a page that is not on 127.0.0.1 in
// "main", the engine's own port); otherwise asks the engine for its project
// ports on one pool thread. `done` is called exactly once; a thread that
// cannot be started is an error answer.
void admit_caller(platform::WindowHost& host, const platform::Invocation& call, std::function<void(Status)> done);

}  // namespace glimwade
