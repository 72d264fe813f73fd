#pragma once
// Starting the engine: the person key, a free port, the spawn with the key on
// standard input, the readiness wait, and a new start on a new port when
// another program took the port before the engine could listen.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/app_state.h"
#include "platform/process.h"
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// 64 lowercase hexadecimal characters from /dev/urandom.
Result<std::string> new_person_key();
// Every person key handed out in this run of the application (each
// new_person_key remembers its key), for the diagnostics to mask.
std::vector<std::string> person_keys_of_this_run();

// A free loopback port outside the reserved ones (20 attempts).
Result<uint16_t> find_free_port();
bool is_reserved_port(uint16_t port);
// Test seam: replaces the source of one attempt's port (none restores the
// real listener on 127.0.0.1:0).
void set_port_source(std::function<Result<uint16_t>()> source);


// Starts one engine and waits until it answers /api/state with 200; a port
// another program took starts it again on a newly found one (four starts
// in all).
Result<EngineProcess> launch_engine(platform::WindowHost& host);

}  // namespace glimwade
