#include "platform/bus_address.h"

#include <optional>

namespace glimwade::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A %-escaped value; none for a broken escape or an escaped NUL. (The URL
// parser's decoding passes broken escapes through, and brings the IDN
// library into the executable with it.)
std::optional<std::string> unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<UnixSocketAddress> unix_entry(std::string_view params) {
  std::optional<UnixSocketAddress> out;
  std::string guid;
  while (!params.empty()) {
    size_t comma = params.find(',');
    std::string_view kv = params.substr(0, comma);
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view key = kv.substr(0, eq);
    auto value = unescape(kv.substr(eq + 1));
    if (!value) return std::nullopt;
    if (key == "path" || key == "abstract") {
      if (out || value->empty()) return std::nullopt;  // exactly one socket per entry
      out = UnixSocketAddress{*value, key == "abstract", ""};
    } else if (key == "guid") {
      guid = *value;
    } else {
      return std::nullopt;  // the forms for servers (dir, tmpdir, runtime) or unknown keys
    }
  }
  if (out) out->guid = guid;
  return out;
}

}  // namespace

BusAddress parse_bus_address(std::string_view address) {
  BusAddress out;
  while (!address.empty()) {
    size_t semi = address.find(';');
    std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (entry.empty()) continue;
    size_t colon = entry.find(':');
    std::optional<UnixSocketAddress> socket;
    if (colon != std::string_view::npos && entry.substr(0, colon) == "unix") socket = unix_entry(entry.substr(colon + 1));
    if (socket) out.sockets.push_back(std::move(*socket));
    else ++out.other_entries;
  }
  return out;
}

}  // namespace glimwade::platform
