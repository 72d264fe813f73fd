/*
 * Parses and builds the relay's call text. take_line peels one LF-ended line off the front of a
 * view, json_string decodes a line only if it is a JSON string, and read_relay_call joins three
 * such lines with whatever follows them.
 */
#include "platform/relay_call.h"

#include <nlohmann/json.hpp>

namespace glimwade::platform {
namespace {

// The next line of `rest` (without its line feed), which is taken off.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

std::optional<std::string> json_string(std::string_view line) {
  // Anything not opening with a quote is refused before parsing; parsing without exceptions gives
  // a discarded value on bad JSON, which is_string rejects.
  if (line.size() < 2 || line.front() != '"') return std::nullopt;
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

std::optional<RelayCall> read_relay_call(std::string_view text) {
  auto cmd = take_line(text);
  auto href = take_line(text);
  auto size = take_line(text);
  // Allowing at most 15 digits keeps the value below 10^15, so the loop below cannot overflow
  // uint64_t.
  if (!cmd || !href || !size || size->empty() || size->size() > 15) return std::nullopt;
  RelayCall call;
  for (char c : *size) {
    if (c < '0' || c > '9') return std::nullopt;
    call.size = call.size * 10 + static_cast<uint64_t>(c - '0');
  }
  auto command = json_string(*cmd);
  auto address = json_string(*href);
  if (!command || !address) return std::nullopt;
  call.command = std::move(*command);
  call.href = std::move(*address);
  // Everything after the third line: "\"open\"\n\"about:blank\"\n2\n{}" gives size 2 and args
  // "{}". The view is only valid while the caller's text lives.
  call.args = text;
  return call;
}

std::string write_relay_call(const std::string& command, const std::string& href, const std::string& args) {
  auto quoted = [](const std::string& s) {
    // Compact output with non-ASCII kept as is, and invalid UTF-8 replaced instead of throwing.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return quoted(command) + "\n" + quoted(href) + "\n" + std::to_string(args.size()) + "\n" + args;
}

}  // namespace glimwade::platform
