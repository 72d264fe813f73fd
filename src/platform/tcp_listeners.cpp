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

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
  nlattr filter_attr;
  PortFilter filter;
};

PortFilter port_filter(uint16_t port) {
  PortFilter f{};
  f.ge.code = INET_DIAG_BC_S_GE;
  f.ge.yes = 2 * sizeof(inet_diag_bc_op);
  f.ge.no = sizeof(PortFilter) + 4;
  f.ge_port.no = port;
  f.le.code = INET_DIAG_BC_S_LE;
  f.le.yes = 2 * sizeof(inet_diag_bc_op);
  f.le.no = 2 * sizeof(inet_diag_bc_op) + 4;
  f.le_port.no = port;
  return f;
}

// One inet_diag message as a listener; false when it is none.
bool read_listener(const nlmsghdr* h, TcpListener* out) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (msg->idiag_state != TCP_LISTEN) return false;
  if (msg->idiag_family != AF_INET && msg->idiag_family != AF_INET6) return false;
  TcpListener l;
  l.family = msg->idiag_family;
  std::memcpy(l.address.data(), msg->id.idiag_src, msg->idiag_family == AF_INET ? 4 : 16);
  l.port = ntohs(msg->id.idiag_sport);
  l.uid = msg->idiag_uid;
  l.inode = msg->idiag_inode;
  int rest = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(msg) + NLMSG_ALIGN(sizeof *msg));
       RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
      l.v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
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
    sent = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Err(last_os_error());
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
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
  r.body.idiag_states = 1u << TCP_LISTEN;
  r.filter_attr.nla_type = INET_DIAG_REQ_BYTECODE;
  r.filter_attr.nla_len = NLA_HDRLEN + sizeof(PortFilter);
  r.filter = port_filter(port);
  static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + sizeof(PortFilter));
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

Status read_listener_reply(std::string_view bytes, uint32_t seq, std::vector<TcpListener>& out, bool& done,
                           int* kernel_error) {
  // Copied so that the headers are aligned whatever the caller's buffer.
  std::vector<uint32_t> aligned((bytes.size() + 3) / 4);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const auto* h = reinterpret_cast<const nlmsghdr*>(aligned.data());
  int len = int(bytes.size());
  for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_DONE) {
      // The end of the dump, with the error that cut it short, if any.
      int code = 0;
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof code)) std::memcpy(&code, NLMSG_DATA(h), sizeof code);
      if (code < 0) {
        if (kernel_error) *kernel_error = -code;
        return Err(os_error_text(-code));
      }
      done = true;
      return {};
    }
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Err("a short error message from the kernel");
      const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (code == 0) {
        done = true;
        return {};
      }
      if (kernel_error) *kernel_error = code < 0 ? -code : code;
      return Err(os_error_text(code < 0 ? -code : code));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    TcpListener l;
    if (read_listener(h, &l)) out.push_back(l);
  }
  if (len != 0) return Err("a malformed message from the kernel");
  return {};
}

Result<std::vector<TcpListener>> tcp_listeners(uint16_t port) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return Err(last_os_error());
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<TcpListener> out;
  uint32_t seq = 1;
  int kernel_error = 0;
  if (auto st = query_family(fd.get(), AF_INET, port, seq++, out, &kernel_error); !st) return Err(st.error());
  // A kernel without IPv6 has no diagnostics for it, and no IPv6 sockets.
  const size_t before = out.size();
  if (auto st = query_family(fd.get(), AF_INET6, port, seq++, out, &kernel_error); !st) {
    if (kernel_error != ENOENT) return Err(st.error());
    out.resize(before);
  }
  std::erase_if(out, [port](const TcpListener& l) { return l.port != port; });
  return out;
}

}  // namespace glimwade::platform
