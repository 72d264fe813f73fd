#pragma once
// The fast road of a second launch: when an instance of the application is
// registered on the session bus, hand this launch's arguments and working
// folder to it (GApplication's command-line call) without loading the
// toolkit or the web engine, and end with the code it answers.
#include <optional>
#include <string>

namespace glimwade::platform {

// The running instance's answer, or none when there is no session bus or
// no instance (or it vanished meanwhile): the caller then starts the
// application itself, whose own single-instance guard still decides.
std::optional<int> hand_over_to_running_instance(const std::string& app_id, int argc, char** argv);

}  // namespace glimwade::platform
