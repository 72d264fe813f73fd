#pragma once
// The listening TCP sockets of one port, asked of the kernel through
// netlink (sock_diag with inet_diag): one dump per address family, filtered
// in the kernel by the port and the state LISTEN. Each socket comes with
// its local address, whether an IPv6 socket takes IPv6 only, the uid of its
// owner and its inode. Every account's sockets are listed.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace glimwade::platform {

struct TcpListener {
  int family = 0;                        // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};     // IPv4: the first 4 bytes
  uint16_t port = 0;
  bool v6only = false;                   // IPv6 sockets: IPV6_V6ONLY
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// Every socket in state LISTEN on `port`, IPv4 then IPv6.
Result<std::vector<TcpListener>> tcp_listeners(uint16_t port);

// The message formats, for tests.
// The dump request of one family (AF_INET or AF_INET6) with sequence `seq`.
std::string listener_request(uint8_t family, uint16_t port, uint32_t seq);
// Reads the messages of one reply buffer of the dump `seq`: listeners are
// appended to `out`, `done` is set at its end (NLMSG_DONE); an error
// message or a malformed one is an error (the kernel's error number goes to
// `kernel_error` when given). Messages of other sequences are passed over.
Status read_listener_reply(std::string_view bytes, uint32_t seq, std::vector<TcpListener>& out, bool& done,
                           int* kernel_error = nullptr);

}  // namespace glimwade::platform
