#pragma once
// Who listens on a loopback port: the listening sockets that a connection
// to a loopback address can reach on that port (the kernel's list of them,
// platform/tcp_listeners), and whether they belong to the engine's process
// group (their inodes among the group's /proc/<pid>/fd) or to the user
// running the shell (their uid). Sockets that such a connection cannot
// reach (another loopback address, an IPv6-only socket for an IPv4
// address) are not the shell's concern.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/tcp_listeners.h"
#include "platform/url.h"
#include "util/result.h"

namespace glimwade {

// An address a connection is made to.
struct LoopbackTarget {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};
};

// 127.0.0.1, where the engine listens.
LoopbackTarget engine_host_target();
// The loopback addresses a connection to the URL's host may be made to:
// localhost (any case) both 127.0.0.1 and ::1, a 127.x.y.z or ::1 literal
// itself; none for any other host.
std::vector<LoopbackTarget> loopback_targets(const platform::Url& url);

// Whether a connection to `target` can be accepted by the listener: one on
// the same address or on the wildcard address of its family, and for an
// IPv4 address an IPv6 socket on its mapped form, the mapped wildcard or
// the IPv6 wildcard when it is not IPv6-only.
bool reaches(const LoopbackTarget& target, const platform::TcpListener& listener);
std::vector<platform::TcpListener> reachable(const std::vector<platform::TcpListener>& listeners,
                                             const std::vector<LoopbackTarget>& targets);

// The socket inodes among the descriptors of every process of group `pgid`.
std::set<uint64_t> group_socket_inodes(pid_t pgid);

enum class PortOwner {
  Nobody,  // nothing listens where 127.0.0.1:port reaches
  Group,   // every such listener belongs to the group
  Other,   // some listener belongs to another process
};

// The owner of what a connection to 127.0.0.1:port reaches; one query.
Result<PortOwner> port_owner(uint16_t port, pid_t pgid);

// At least one listener, and every one of them owned by `uid`.
bool all_held_by(const std::vector<platform::TcpListener>& listeners, uid_t uid);
// Whether what the URL's host and port reach is held by the user running
// the shell (its effective uid) alone; false when nobody listens there, for
// a URL without a port or a host that is not loopback, and when the kernel
// cannot be asked.
bool held_by_this_user(const platform::Url& url);

}  // namespace glimwade
