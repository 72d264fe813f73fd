// The listening sockets of a port as the kernel reports them (the netlink
// messages and a real query), which of them a connection to a loopback
// address reaches, and their owner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/port_owner.h"
#include "platform/tcp_listeners.h"

using namespace glimwade;
using platform::TcpListener;

namespace {

// A listening (or only bound) TCP socket of this process on a loopback
// address; port 0 takes a free one.
class Listening {
 public:
  // Failures are recorded only in `ok_`: it is true only if bind succeeds and, when `listen_too`
  // is set, listen succeeds too. The port is then read back with `getsockname`, so port 0 yields
  // the kernel's choice. Note that `v6only` defaults to true here but to false in `listener()`
  // below.
  Listening(int family, const char* address, uint16_t port, bool listen_too = true, bool v6only = true) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, only = v6only ? 1 : 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_storage s{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) == 0 && (!listen_too || ::listen(fd_, 4) == 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  }
  ~Listening() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The socket's inode from `fstat` is the number the kernel's socket diagnostics report as
  // `idiag_inode`. The tests use it to tie a reported listener to this socket.
  uint64_t inode() const {
    struct stat st{};
    ::fstat(fd_, &st);
    return st.st_ino;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A listener record as the port-owner code sees it, with the port fixed at 8080. `address` holds
// the raw address bytes `inet_pton` writes for the family.
TcpListener listener(int family, const char* address, bool v6only = false, uint32_t uid = 1000) {
  TcpListener l;
  l.family = family;
  inet_pton(family, address, l.address.data());
  l.port = 8080;
  l.v6only = v6only;
  l.uid = uid;
  return l;
}

// Dereferences the parse result unchecked, so callers pass only URLs that parse.
platform::Url url(const std::string& text) { return *platform::parse_url(text); }

// One inet_diag message as the kernel writes it, with the IPv6-only
// attribute when given.
std::string diag_message(uint32_t seq, int family, const char* address, uint16_t port, uint8_t state, uint32_t uid,
                         uint32_t inode, int v6only = -1) {
  // The one-byte IPv6-only attribute is padded to `RTA_SPACE(1)` and counted in both the buffer
  // and `nlmsg_len`. With `v6only` −1 it is left out entirely, as a reply without that attribute
  // would be.
  const size_t attr = v6only >= 0 ? RTA_SPACE(1) : 0;
  std::string out(NLMSG_SPACE(sizeof(inet_diag_msg)) + attr, '\0');
  auto* h = reinterpret_cast<nlmsghdr*>(out.data());
  h->nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(inet_diag_msg)) + attr);
  h->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // `NLM_F_MULTI` and a sequence number mark the message as part of a dump. Replies carrying a
  // sequence other than the one expected are skipped by the reader.
  h->nlmsg_flags = NLM_F_MULTI;
  h->nlmsg_seq = seq;
  auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  m->idiag_family = uint8_t(family);
  m->idiag_state = state;
  m->id.idiag_sport = htons(port);
  inet_pton(family, address, m->id.idiag_src);
  m->idiag_uid = uid;
  m->idiag_inode = inode;
  if (v6only >= 0) {
    // The attribute starts at the aligned end of `inet_diag_msg`, which is where `NLMSG_SPACE`
    // left room for it.
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(m) + NLMSG_ALIGN(sizeof *m));
    a->rta_type = INET_DIAG_SKV6ONLY;
    a->rta_len = RTA_LENGTH(1);
    *static_cast<uint8_t*>(RTA_DATA(a)) = uint8_t(v6only);
  }
  return out;
}

std::string control_message(uint32_t seq, uint16_t type, int code) {
  // `NLMSG_DONE` carries a bare int and `NLMSG_ERROR` an `nlmsgerr`. Both begin with the code, so
  // one `memcpy` fills either. Codes are negative errno values.
  const size_t body = type == NLMSG_ERROR ? sizeof(nlmsgerr) : sizeof(int);
  std::string out(NLMSG_SPACE(body), '\0');
  auto* h = reinterpret_cast<nlmsghdr*>(out.data());
  h->nlmsg_len = uint32_t(NLMSG_LENGTH(body));
  h->nlmsg_type = type;
  h->nlmsg_seq = seq;
  std::memcpy(NLMSG_DATA(h), &code, sizeof code);  // nlmsgerr begins with the error
  return out;
}

}  // namespace

TEST(TcpListeners, RequestAsksForListenersOfOnePortOfOneFamily) {
  const std::string r = platform::listener_request(AF_INET6, 0x1F90, 7);
  // The expected length is the netlink header and request, one attribute header, and four 4-byte
  // bytecode ops: two tests, each followed by an op whose `no` field carries the port.
  ASSERT_EQ(r.size(), NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + 4 * sizeof(inet_diag_bc_op));
  const auto* h = reinterpret_cast<const nlmsghdr*>(r.data());
  EXPECT_EQ(h->nlmsg_len, r.size());
  EXPECT_EQ(h->nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(h->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(h->nlmsg_seq, 7u);
  const auto* req = reinterpret_cast<const inet_diag_req_v2*>(NLMSG_DATA(h));
  EXPECT_EQ(req->sdiag_family, AF_INET6);
  EXPECT_EQ(req->sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(req->idiag_states, 1u << TCP_LISTEN);
  const auto* attr = reinterpret_cast<const nlattr*>(r.data() + NLMSG_LENGTH(sizeof *req));
  EXPECT_EQ(attr->nla_type, INET_DIAG_REQ_BYTECODE);
  const auto* ops = reinterpret_cast<const inet_diag_bc_op*>(attr + 1);
  // sport >= P, then sport <= P; a failed test jumps 4 bytes past the end.
  EXPECT_EQ(ops[0].code, INET_DIAG_BC_S_GE);
  // `yes` = 8 skips the test and its port op. From op 0 at offset 0, `no` = 20 lands at byte 20.
  // From op 2 at offset 8, `no` = 12 also lands at byte 20. 0x1F90 is 8080.
  EXPECT_EQ(ops[0].yes, 8);
  EXPECT_EQ(ops[0].no, 20);
  EXPECT_EQ(ops[1].no, 0x1F90);
  EXPECT_EQ(ops[2].code, INET_DIAG_BC_S_LE);
  EXPECT_EQ(ops[2].yes, 8);
  EXPECT_EQ(ops[2].no, 12);
  EXPECT_EQ(ops[3].no, 0x1F90);
}

TEST(TcpListeners, ReplyMessagesTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    bool done;
    size_t listeners;
  };
  // Every message is built with sequence 3, the number the reader is told to expect, except the
  // one meant to be ignored. The IPv6 listener carries the IPv6-only attribute set to 1.
  const std::string v4 = diag_message(3, AF_INET, "127.0.0.1", 8080, TCP_LISTEN, 1000, 11);
  const std::string v6 = diag_message(3, AF_INET6, "::", 8080, TCP_LISTEN, 65534, 22, 1);
  const std::string done = control_message(3, NLMSG_DONE, 0);
  // How each reply is read. A reply without DONE is accepted but not finished, so the caller must
  // read more. A wrong sequence or a non-LISTEN state is skipped. An error message fails. A DONE
  // with a negative code fails, though listeners read before it stay in `out`. A truncated message
  // fails and yields nothing.
  const std::vector<Case> cases = {
      {"two listeners and the end", v4 + v6 + done, true, true, 2},
      {"a part without the end", v4, true, false, 1},
      {"another dump's messages", diag_message(4, AF_INET, "127.0.0.1", 8080, TCP_LISTEN, 0, 1) + done, true,
       true, 0},
      {"not listening", diag_message(3, AF_INET, "127.0.0.1", 8080, TCP_ESTABLISHED, 0, 1) + done, true, true, 0},
      {"an error", control_message(3, NLMSG_ERROR, -EPERM), false, false, 0},
      {"a dump cut short", v4 + control_message(3, NLMSG_DONE, -EINTR), false, false, 1},
      {"a cut message", v4.substr(0, v4.size() - 8), false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TcpListener> out;
    bool finished = false;
    int error = 0;
    EXPECT_EQ(platform::read_listener_reply(c.bytes, 3, out, finished, &error).ok(), c.ok);
    EXPECT_EQ(finished, c.done);
    EXPECT_EQ(out.size(), c.listeners);
  }
  std::vector<TcpListener> out;
  bool finished = false;
  // Decoding detail: the address keeps network byte order (127 first, 1 last), the uid and inode
  // pass through, and `v6only` is false when the attribute is absent.
  ASSERT_TRUE(platform::read_listener_reply(v4 + v6 + done, 3, out, finished));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].family, AF_INET);
  EXPECT_EQ(out[0].address[0], 127);
  EXPECT_EQ(out[0].address[3], 1);
  EXPECT_EQ(out[0].port, 8080);
  EXPECT_EQ(out[0].uid, 1000u);
  EXPECT_EQ(out[0].inode, 11u);
  EXPECT_FALSE(out[0].v6only);
  EXPECT_EQ(out[1].family, AF_INET6);
  EXPECT_TRUE(out[1].v6only);
  EXPECT_EQ(out[1].uid, 65534u);
  // The error out-parameter receives the positive errno, here ENOENT from a code of −ENOENT.
  int error = 0;
  EXPECT_FALSE(platform::read_listener_reply(control_message(3, NLMSG_ERROR, -ENOENT), 3, out, finished, &error));
  EXPECT_EQ(error, ENOENT);
}

TEST(TcpListeners, TheKernelListsThisProcesssListenersOfThePort) {
  // The IPv6 socket reuses the IPv4 port and may fail where IPv6 is unavailable, so the expected
  // count follows `v6.ok()`. The bound-only socket and the socket on another port must not be
  // reported.
  Listening v4(AF_INET, "127.0.0.1", 0);
  ASSERT_TRUE(v4.ok());
  Listening v6(AF_INET6, "::1", v4.port());
  Listening bound_only(AF_INET, "127.0.0.2", v4.port(), /*listen_too=*/false);
  Listening other_port(AF_INET, "127.0.0.1", 0);
  auto found = platform::tcp_listeners(v4.port());
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), v6.ok() ? 2u : 1u);
  // The IPv4 listener is expected before the IPv6 one. The uid the kernel reports is this
  // process's effective uid.
  EXPECT_EQ((*found)[0].family, AF_INET);
  EXPECT_EQ((*found)[0].inode, v4.inode());
  EXPECT_EQ((*found)[0].uid, geteuid());
  EXPECT_EQ((*found)[0].port, v4.port());
  if (v6.ok()) {
    EXPECT_EQ((*found)[1].family, AF_INET6);
    EXPECT_EQ((*found)[1].inode, v6.inode());
    EXPECT_TRUE((*found)[1].v6only);
  }
}

TEST(PortOwner, WhatAConnectionReaches) {
  // Builds an http URL for the given host on port 1 and returns the loopback addresses a
  // connection to it would try.
  const auto v4 = [](const char* a) { return loopback_targets(url(std::string("http://") + a + ":1/")); };
  struct Case {
    TcpListener l;
    bool from_127_0_0_1, from_127_0_0_2, from_v6_loopback;
  };
  // What each listener reaches. A wildcard IPv4 listener reaches every IPv4 loopback but not ::1.
  // `::` without IPv6-only reaches all three, and with it only ::1. A v4-mapped address behaves
  // like its IPv4 form. Non-loopback addresses reach none.
  const std::vector<Case> cases = {
      {listener(AF_INET, "127.0.0.1"), true, false, false},
      {listener(AF_INET, "127.0.0.2"), false, true, false},
      {listener(AF_INET, "0.0.0.0"), true, true, false},
      {listener(AF_INET, "10.0.0.1"), false, false, false},
      {listener(AF_INET6, "::1"), false, false, true},
      {listener(AF_INET6, "::1", true), false, false, true},
      {listener(AF_INET6, "::"), true, true, true},
      {listener(AF_INET6, "::", true), false, false, true},
      {listener(AF_INET6, "::ffff:127.0.0.1"), true, false, false},
      {listener(AF_INET6, "::ffff:0.0.0.0"), true, true, false},
      {listener(AF_INET6, "fe80::1"), false, false, false},
  };
  const auto a = v4("127.0.0.1"), b = v4("127.0.0.2"), c = v4("[::1]");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0].family, engine_host_target().family);
  EXPECT_EQ(a[0].address, engine_host_target().address);
  for (const auto& cs : cases) {
    char text[64];
    inet_ntop(cs.l.family, cs.l.address.data(), text, sizeof text);
    SCOPED_TRACE(std::string(text) + (cs.l.v6only ? " v6only" : ""));
    EXPECT_EQ(reaches(a[0], cs.l), cs.from_127_0_0_1);
    EXPECT_EQ(reaches(b[0], cs.l), cs.from_127_0_0_2);
    EXPECT_EQ(reaches(c[0], cs.l), cs.from_v6_loopback);
  }
  // localhost is both loopback addresses; other hosts are none.
  EXPECT_EQ(loopback_targets(url("http://LocalHost:1/")).size(), 2u);
  EXPECT_EQ(reachable({listener(AF_INET6, "::1", true), listener(AF_INET, "127.0.0.2")},
                      loopback_targets(url("http://localhost:1/")))
                .size(),
            1u);
  EXPECT_TRUE(loopback_targets(url("http://example.com:1/")).empty());
  EXPECT_TRUE(loopback_targets(url("http://10.0.0.1:1/")).empty());
  EXPECT_TRUE(loopback_targets(url("http://[::2]:1/")).empty());
}

TEST(PortOwner, HeldByOneUserOnlyWhenSomeoneListensAndAllAreTheirs) {
  // Nobody listening means not held. Otherwise every listener must carry the uid: one uid 65534
  // listener among the user's own makes the port not held.
  EXPECT_FALSE(all_held_by({}, 1000));
  EXPECT_TRUE(all_held_by({listener(AF_INET, "127.0.0.1", false, 1000)}, 1000));
  EXPECT_TRUE(all_held_by({listener(AF_INET, "127.0.0.1", false, 1000), listener(AF_INET6, "::", false, 1000)}, 1000));
  EXPECT_FALSE(
      all_held_by({listener(AF_INET, "127.0.0.1", false, 1000), listener(AF_INET6, "::", false, 65534)}, 1000));
}

TEST(PortOwner, OwnGroupOtherGroupAndNobody) {
  Listening bound(AF_INET, "127.0.0.1", 0, /*listen_too=*/false);
  const uint16_t port = bound.port();
  // A socket that is bound but not listening counts as nobody. `held_by_this_user` then fails,
  // since it asks about a port nobody listens on.
  EXPECT_EQ(*port_owner(port, getpgrp()), PortOwner::Nobody) << "bound but not listening";
  EXPECT_FALSE(held_by_this_user(url("http://127.0.0.1:" + std::to_string(port) + "/")));
  {
    Listening elsewhere(AF_INET, "127.0.0.2", port);
    Listening v6(AF_INET6, "::1", port);
    EXPECT_EQ(*port_owner(port, 1), PortOwner::Nobody) << "only what 127.0.0.1 reaches counts";
  }
  Listening listening(AF_INET, "127.0.0.1", 0);
  const uint16_t p = listening.port();
  // The second argument is the process group to compare against. With this process's own group the
  // owner is `Group`.
  EXPECT_EQ(*port_owner(p, getpgrp()), PortOwner::Group);
  // Seen from a group this process is not in, the listener is someone else's.
  EXPECT_EQ(*port_owner(p, 1), PortOwner::Other);
  EXPECT_TRUE(held_by_this_user(url("http://127.0.0.1:" + std::to_string(p) + "/")));
  // localhost reaches ::1 too, where nobody listens on this port: the
  // IPv4 listener alone is what it reaches, and it is this user's.
  EXPECT_TRUE(held_by_this_user(url("http://localhost:" + std::to_string(p) + "/")));
  EXPECT_FALSE(held_by_this_user(url("http://127.0.0.3:" + std::to_string(p) + "/")));
  EXPECT_FALSE(held_by_this_user(url("http://example.com:" + std::to_string(p) + "/")));
}
