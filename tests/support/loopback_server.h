#pragma once
// A small TCP server on 127.0.0.1 for tests of the shell's HTTP client: it
// listens on a free port and serves a given number of connections, one after
// another, on its own thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace glimwade::test {

class LoopbackServer {
 public:
  // Called with the accepted connection and the request read from it.
  using Serve = std::function<void(int fd, const std::string& request)>;

  explicit LoopbackServer(Serve serve, int connections = 1);
  // Stops accepting and joins the thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // The requests received so far, in order (waits for the thread to end).
  std::vector<std::string> requests();

  // Sends the bytes, then closes.
  static Serve reply(std::string bytes);
  // Answers nothing and waits until the client closes.
  static Serve silent();

 private:
  void stop();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

// Reads an HTTP request: the head, then as many body bytes as its
// Content-Length says (stops early when the peer closes or a read fails).
std::string read_http_request(int fd);
// Sends everything (without SIGPIPE); false when the peer went away.
bool send_all_bytes(int fd, std::string_view bytes);
// A loopback port where nothing listens (bound once, then closed).
uint16_t closed_loopback_port();

}  // namespace glimwade::test
