#pragma once
// A page's call as the page bridge's relay hands it to the shell: one text,
//   <command as a JSON string> LF <the calling frame's address as a JSON
//   string> LF <the arguments' length in characters> LF <the arguments as
//   JSON text>
// A text is cheaper to carry between the processes than an object; the two
// JSON strings cannot hold a line feed of their own, so the first three
// lines end where they seem to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimwade::platform {

struct RelayCall {
  std::string command;  // every byte, NUL characters included
  std::string href;
  uint64_t size = 0;     // as the relay counted it (UTF-16 units)
  std::string_view args; // points into the text that was read
};

// Null when the text is not in that shape.
std::optional<RelayCall> read_relay_call(std::string_view text);

// The text the relay would send for a call with these arguments (JSON text);
// the length counted in bytes. For hosts that make calls themselves.
std::string write_relay_call(const std::string& command, const std::string& href, const std::string& args);

}  // namespace glimwade::platform
