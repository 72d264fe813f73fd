#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace glimwade::test {
namespace {

// The zeroed address leaves sin_port at 0, so the chosen port is only known after getsockname
// fills the address back in.
int bound_socket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

bool send_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_http_request(int fd) {
  // A client that never sends must not hang the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  size_t need = std::string::npos;
  // need stays npos until the blank line ending the head has arrived; from then on it is the
  // head's length plus the body's. For example, a head whose CRLFCRLF starts at index 96 with
  // Content-Length: 12 gives need = 96 + 4 + 12 = 112.
  while (need == std::string::npos || data.size() < need) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t body = 0;
      size_t cl = data.find("Content-Length: ");
      // The header name is matched case-sensitively and only before the head's end; stoul reads
      // the digits after the 16-character prefix and stops at the \r that follows them.
      if (cl != std::string::npos && cl < end) body = std::stoul(data.substr(cl + 16));
      need = end + 4 + body;
    }
  }
  return data;
}

uint16_t closed_loopback_port() {
  uint16_t port = 0;
  int fd = bound_socket(&port);
  ::close(fd);
  return port;
}

LoopbackServer::LoopbackServer(Serve serve, int connections) {
  listen_fd_ = bound_socket(&port_);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this, serve = std::move(serve), connections] {
    for (int i = 0; i < connections; ++i) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept also fails once stop has shut the socket down, so the thread can end before serving
      // every connection.
      if (fd < 0) return;  // stopped
      std::string request = read_http_request(fd);
      {
        std::lock_guard<std::mutex> l(m_);
        requests_.push_back(request);
      }
      serve(fd, request);
      ::close(fd);
    }
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a waiting accept
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<std::string> LoopbackServer::requests() {
  // Joining first makes the list complete: either every connection has been served or accepting
  // has stopped.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> l(m_);
  return requests_;
}

LoopbackServer::Serve LoopbackServer::reply(std::string bytes) {
  return [bytes = std::move(bytes)](int fd, const std::string&) { send_all_bytes(fd, bytes); };
}

LoopbackServer::Serve LoopbackServer::silent() {
  return [](int fd, const std::string&) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  };
}

}  // namespace glimwade::test
