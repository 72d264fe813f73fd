#pragma once
// One line on standard error: the shell's only kind of message for a
// terminal. Tests capture the lines through set_stderr_sink.
#include <functional>
#include <string>
#include <string_view>

namespace glimwade {
void eprintln(std::string_view line);
// Replaces the destination of eprintln (nullptr restores standard error).
void set_stderr_sink(std::function<void(const std::string&)> sink);
}  // namespace glimwade
