#pragma once
// Who holds the engine's port: the listening sockets of a loopback port (from
// /proc/net/tcp and /proc/net/tcp6) and whether they belong to a process of
// the engine's own process group (their inodes among the group's
// /proc/<pid>/fd). Another program, of this user or another, that answers on
// the port is never taken for the engine.
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace glimwade {

// The inodes of the sockets in state LISTEN on `port` in one table of
// /proc/net/tcp or /proc/net/tcp6 (any local address).
std::vector<uint64_t> listening_inodes(std::string_view table, uint16_t port);

// The socket inodes among the descriptors of every process of group `pgid`.
std::set<uint64_t> group_socket_inodes(pid_t pgid);

enum class PortOwner {
  Nobody,  // nothing listens on the port yet
  Group,   // every listener belongs to the group
  Other,   // some listener belongs to another process
};

PortOwner port_owner(uint16_t port, pid_t pgid);

}  // namespace glimwade
