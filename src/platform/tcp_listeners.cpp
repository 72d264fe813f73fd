// The listening sockets of a port, from the kernel's socket diagnostics.
#include "platform/tcp_listeners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/process.h"
#include "util/sys_error.h"

namespace glimwade::platform {
namespace {

// The filter run by the kernel on each socket: source port >= port, then
// source port <= port; falling off the end accepts, a jump past it (4
// bytes beyond) rejects.
struct PortFilter {
  inet_diag_bc_op ge, ge_port, le, le_port;
};

// The request in one block: netlink header, dump request, then one attribute carrying the filter
// bytecode. The static_assert in listener_request checks that nothing pads them apart.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
  nlattr filter_attr;
  PortFilter filter;
};

PortFilter port_filter(uint16_t port) {
  PortFilter f{};
  f.ge.code = INET_DIAG_BC_S_GE;
  // Offsets count from the op itself, and each comparison's port sits in the no field of the op
  // after it. With 4-byte ops the filter is 16 bytes: ge at 0 goes to le at 8 on yes, to 20 on no;
  // le at 8 goes to 16, the end, on yes, to 20 on no.
  f.ge.yes = 2 * sizeof(inet_diag_bc_op);
  f.ge.no = sizeof(PortFilter) + 4;
  f.ge_port.no = port;
  f.le.code = INET_DIAG_BC_S_LE;
  f.le.yes = 2 * sizeof(inet_diag_bc_op);
  f.le.no = 2 * sizeof(inet_diag_bc_op) + 4;
  f.le_port.no = port;
  return f;
}

// One inet_diag message (its body, after the header) as a listener; false
// when it is none.
bool read_listener(std::string_view body, TcpListener* out) {
  inet_diag_msg msg;
  // A body too short for the message header is not taken as a listener.
  if (body.size() < sizeof msg) return false;
  std::memcpy(&msg, body.data(), sizeof msg);
  if (msg.idiag_state != TCP_LISTEN) return false;
  if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return false;
  TcpListener l;
  l.family = msg.idiag_family;
  // An IPv4 address fills only the first 4 of the 16 source bytes.
  std::memcpy(l.address.data(), msg.id.idiag_src, msg.idiag_family == AF_INET ? 4 : 16);
  l.port = ntohs(msg.id.idiag_sport);
  l.uid = msg.idiag_uid;
  l.inode = msg.idiag_inode;
  // The attributes that follow, each a header and its payload.
  for (size_t at = NLMSG_ALIGN(sizeof msg); at + sizeof(rtattr) <= body.size();) {
    rtattr attr;
    std::memcpy(&attr, body.data() + at, sizeof attr);
    if (attr.rta_len < sizeof attr || attr.rta_len > body.size() - at) break;
    // The flag is the payload's first byte, right after the attribute header.
    if (attr.rta_type == INET_DIAG_SKV6ONLY && attr.rta_len > RTA_LENGTH(0))
      l.v6only = body[at + RTA_LENGTH(0)] != 0;
    at += RTA_ALIGN(attr.rta_len);
  }
  *out = l;
  return true;
}

Status query_family(int fd, uint8_t family, uint16_t port, uint32_t seq, std::vector<TcpListener>& out,
                    int* kernel_error) {
  const std::string request = listener_request(family, port, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    // A send cut short by a signal is retried; the zeroed address, pid 0, is the kernel.
    sent = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Err(last_os_error());
  // Aligned so netlink headers may be copied out of it; one recv may carry many messages of the
  // dump.
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
    // With the one-second SO_RCVTIMEO set in tcp_listeners, a silent kernel makes recv fail
    // instead of blocking for good.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(last_os_error());
    if (n == 0) return Err("the kernel closed the query");
    if (auto st = read_listener_reply(std::string_view(buf, size_t(n)), seq, out, done, kernel_error); !st)
      return st;
  }
  return {};
}

}  // namespace

std::string listener_request(uint8_t family, uint16_t port, uint32_t seq) {
  Request r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.header.nlmsg_seq = seq;
  r.body.sdiag_family = family;
  r.body.sdiag_protocol = IPPROTO_TCP;
  // Only listening sockets are dumped; the bytecode below narrows them to the port.
  r.body.idiag_states = 1u << TCP_LISTEN;
  r.filter_attr.nla_type = INET_DIAG_REQ_BYTECODE;
  r.filter_attr.nla_len = NLA_HDRLEN + sizeof(PortFilter);
  r.filter = port_filter(port);
  static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + sizeof(PortFilter));
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

Status read_listener_reply(std::string_view bytes, uint32_t seq, std::vector<TcpListener>& out, bool& done,
                           int* kernel_error) {
  const auto failed = [kernel_error](int code) {
    if (kernel_error) *kernel_error = code;
    return Err(os_error_text(code));
  };
  for (size_t at = 0; at < bytes.size();) {
    nlmsghdr h;
    if (bytes.size() - at < sizeof h) return Err("a malformed message from the kernel");
    std::memcpy(&h, bytes.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > bytes.size() - at) return Err("a malformed message from the kernel");
    // nlmsg_len is at least the header here, so the body is the rest of this message, possibly
    // empty.
    const std::string_view body = bytes.substr(at + NLMSG_HDRLEN, h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN));
    at += NLMSG_ALIGN(h.nlmsg_len);
    // Replies to another request, told by sequence number, are skipped.
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
      // The end of the dump (with the error that cut it short, if any), or
      // an error instead of the dump; both begin with the error number.
      int code = 0;
      if (body.size() < sizeof code) return Err("a short message from the kernel");
      std::memcpy(&code, body.data(), sizeof code);
      // The kernel sends a negated errno; it is reported as positive, and through kernel_error
      // when that is given.
      if (code != 0) return failed(code < 0 ? -code : code);
      done = true;
      return {};
    }
    // Message types other than socket diagnostics carry no listener.
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    TcpListener l;
    if (read_listener(body, &l)) out.push_back(l);
  }
  return {};
}

Result<std::vector<TcpListener>> tcp_listeners(uint16_t port) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return Err(last_os_error());
  // A failed setsockopt is ignored; recv then waits without a limit.
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<TcpListener> out;
  uint32_t seq = 1;
  int kernel_error = 0;
  // Each family gets its own sequence number, so replies to the IPv4 dump are never taken for the
  // IPv6 one.
  if (auto st = query_family(fd.get(), AF_INET, port, seq++, out, &kernel_error); !st) return Err(st.error());
  // A kernel without IPv6 has no diagnostics for it, and no IPv6 sockets.
  const size_t before = out.size();
  if (auto st = query_family(fd.get(), AF_INET6, port, seq++, out, &kernel_error); !st) {
    // ENOENT means no IPv6 diagnostics. Any IPv6 entries gathered before the error are dropped and
    // the IPv4 result stands.
    if (kernel_error != ENOENT) return Err(st.error());
    out.resize(before);
  }
  // Keeps only sockets on exactly this port, whatever the kernel's filter let through.
  std::erase_if(out, [port](const TcpListener& l) { return l.port != port; });
  return out;
}

}  // namespace glimwade::platform
