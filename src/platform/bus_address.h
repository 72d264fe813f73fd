#pragma once
// The session bus address (DBUS_SESSION_BUS_ADDRESS) as the local sockets it
// names: `;`-separated entries `transport:key=value,...` with values
// %-escaped. Only the unix transport's `path` and `abstract` forms (with
// the optional `guid`) are read; entries of other transports, other keys,
// or that cannot be read, are counted and passed over.
#include <string>
#include <string_view>
#include <vector>

namespace glimwade::platform {

struct UnixSocketAddress {
  std::string path;
  bool abstract = false;  // in the abstract namespace (Linux)
  std::string guid;       // the server's id when the entry names it
};

struct BusAddress {
  std::vector<UnixSocketAddress> sockets;  // in the order of the entries
  size_t other_entries = 0;                // entries passed over
};

BusAddress parse_bus_address(std::string_view address);

}  // namespace glimwade::platform
