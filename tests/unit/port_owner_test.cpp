// The listening sockets of a port, read from the kernel's TCP tables, and
// their owner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/port_owner.h"

using namespace glimwade;

TEST(PortOwner, ListeningInodesOfOnePortFromTheTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11111 1 0 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    65        0 22222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 33333 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 44444 1 0 100 0 0 10 0\n"
      "   4: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 100 0 0 10 0\n"
      "garbage line\n";
  // Port 0x1F90 = 8080: the two listeners, not the connection, another
  // port or an entry without an inode.
  EXPECT_EQ(listening_inodes(tcp, 8080), (std::vector<uint64_t>{11111, 22222}));
  EXPECT_EQ(listening_inodes(tcp, 8081), (std::vector<uint64_t>{44444}));
  EXPECT_TRUE(listening_inodes(tcp, 80).empty());
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 55555 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listening_inodes(tcp6, 8080), (std::vector<uint64_t>{55555}));
}

TEST(PortOwner, OwnGroupOtherGroupAndNobody) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  EXPECT_EQ(port_owner(port, getpgrp()), PortOwner::Nobody) << "bound but not listening";
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(port_owner(port, getpgrp()), PortOwner::Group);
  // Seen from a group this process is not in, the listener is someone else's.
  EXPECT_EQ(port_owner(port, 1), PortOwner::Other);
  close(fd);
  EXPECT_EQ(port_owner(port, getpgrp()), PortOwner::Nobody);
}
