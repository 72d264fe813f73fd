#pragma once
// Shared pieces of the GTK host tests: the host runs on a thread of its own
// (its "main thread") for the whole test binary, tests drive it through the
// WindowHost interface from the test thread, pages report back through a
// test command handler, and a watchdog ends a hung binary.
#include "hang_stacks.h"
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.h"
#include "store/config.h"
#include "platform/gtk/gtk_host.h"
#include "platform/window_host.h"
#include "util/timings.h"

namespace glimwade::test {

using platform::Json;
using namespace std::chrono_literals;

// One page call as the test handler saw it.
struct Call {
  std::string command;
  Json args;
  std::string window;
  std::string page_url;
};

// Everything pages and hooks report, with waiting.
class Recorder {
 public:
  void add_call(Call c) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  void add_load(const std::string& label, const std::string& url) {
    std::lock_guard<std::mutex> l(m_);
    loads_.emplace_back(label, url);
    cv_.notify_all();
  }
  void add_note(const std::string& note) {
    std::lock_guard<std::mutex> l(m_);
    notes_.push_back(note);
    cv_.notify_all();
  }
  // Waits for a call that satisfies `pred`.
  std::optional<Call> wait_call(const std::function<bool(const Call&)>& pred, std::chrono::milliseconds t = 15s) {
    std::unique_lock<std::mutex> l(m_);
    std::optional<Call> found;
    cv_.wait_for(l, t, [&] {
      for (const auto& c : calls_)
        if (pred(c)) {
          found = c;
          return true;
        }
      return false;
    });
    return found;
  }
  bool wait_load(const std::string& label, const std::string& url_part, std::chrono::milliseconds t = 15s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, t, [&] {
      for (const auto& [lb, u] : loads_)
        if (lb == label && u.find(url_part) != std::string::npos) return true;
      return false;
    });
  }
  bool wait_note(const std::string& note, std::chrono::milliseconds t = 15s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, t, [&] {
      for (const auto& n : notes_)
        if (n == note) return true;
      return false;
    });
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    calls_.clear();
    loads_.clear();
    notes_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, std::string>> loads_;
  std::vector<std::string> notes_;
};

inline std::string brotli(const std::string& data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(out_size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(out_size);
  return out;
}

// An asset store of test pages (the streams live as long as the process).
inline AssetStore test_store(const std::map<std::string, std::string>& files) {
  static std::vector<std::unique_ptr<std::string>> keep;
  std::vector<AssetEntry> entries;
  for (const auto& [path, content] : files) {
    keep.push_back(std::make_unique<std::string>(path));
    std::string_view p = *keep.back();
    keep.push_back(std::make_unique<std::string>(brotli(content)));
    const std::string& data = *keep.back();
    entries.push_back(AssetEntry{p, reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  }
  return AssetStore(std::move(entries), {}, {});
}

// A loopback HTTP server with fixed answers by path.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The paths asked for so far, in order.
  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> l(m_);
    return requested_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      pollfd cp{c, POLLIN, 0};
      while (req.find("\r\n\r\n") == std::string::npos && poll(&cp, 1, 2000) > 0) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string path = "/";
      auto sp = req.find(' ');
      if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto q = path.find('?');
      if (q != std::string::npos) path = path.substr(0, q);
      {
        std::lock_guard<std::mutex> l(m_);
        requested_.push_back(path);
      }
      std::string body, status = "200 OK";
      auto it = pages_.find(path);
      if (it == pages_.end()) {
        status = "404 Not Found";
        body = "not found";
      } else {
        body = it->second;
      }
      std::string type = path.size() > 3 && path.substr(path.size() - 3) == ".js" ? "text/javascript" : "text/html";
      std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                         "; charset=utf-8\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body;
      size_t off = 0;
      while (off < resp.size()) {
        ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(c);
    }
  }
  std::map<std::string, std::string> pages_;
  std::mutex m_;
  std::vector<std::string> requested_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The host of this test binary, running on its own thread. That thread
// never ends: WebKit tears down its run loop in the exiting thread's
// thread-local destructors and can wait there for good, so after the loop
// has returned the thread stays parked until the process exits.
class HostRunner {
 public:
  static HostRunner& instance() {
    static HostRunner r;
    return r;
  }

  // Starts the host with the given assets (once per binary); `configure`
  // sets what else the test needs in the host's configuration.
  void start(AssetStore assets, std::function<void(gtk::HostConfig&)> configure = nullptr) {
    auto ctx = std::make_shared<AppContext>(build_app_context(std::move(assets), app_command_list()));
    std::promise<platform::WindowHost*> ready;
    auto fut = ready.get_future();
    loop_ended_ = ended_promise_.get_future();
    std::thread([this, ctx, configure, &ready] {
      gtk::HostConfig cfg;
      cfg.context = ctx;
      if (configure) configure(cfg);
      static char arg0[] = "glimwade-test";
      static char* argv[] = {arg0, nullptr};
      code_ = gtk::run_host(
          cfg, [&ready](platform::WindowHost& h) { ready.set_value(&h); },
          [this](int code) { exit_hook_code_ = code; }, 1, argv);
      ended_promise_.set_value();
      for (;;) pause();
    }).detach();
    host_ = fut.get();
  }

  // Ends the loop and waits until run_host has returned.
  void stop() {
    if (!loop_ended_.valid()) return;
    host_->exit(0);
    loop_ended_.get();
  }

  platform::WindowHost& host() { return *host_; }
  int exit_code() const { return code_; }
  int exit_hook_code() const { return exit_hook_code_; }

 private:
  std::promise<void> ended_promise_;
  std::future<void> loop_ended_;
  platform::WindowHost* host_ = nullptr;
  std::atomic<int> code_{-1};
  std::atomic<int> exit_hook_code_{-1};
};

// Ends a hung test binary instead of letting it hang until ctest's limit.
inline void start_watchdog(unsigned seconds) {
  signal(SIGALRM, [](int) {
    const char msg[] = "\nwatchdog: the GUI test hung; ending it\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    write_own_stacks();
    _exit(3);
  });
  alarm(seconds);
}

// A window spec whose page loads are recorded.
inline platform::WindowSpec spec_for(const std::string& label, platform::WindowUrl url, Recorder& rec) {
  platform::WindowSpec s;
  s.label = label;
  s.url = std::move(url);
  s.title = label;
  s.inner_size = {640, 480};
  s.on_page_load = [&rec](const std::string& l, const std::string& u, platform::PageLoadEvent ev) {
    if (ev == platform::PageLoadEvent::Finished) rec.add_load(l, u);
  };
  return s;
}

// A command handler that records every call and answers null.
inline platform::CommandHandler recording_handler(Recorder& rec) {
  return [&rec](platform::Invocation inv) {
    rec.add_call(Call{inv.command, inv.args, inv.window_label, inv.page_url});
    inv.respond(Json(nullptr));
  };
}

// Waits until `pred` holds, polling.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds t = 10s) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Runs this test binary again as a child process with one test filter, in
// `cwd`, with `env` added to (or, for a value of nullopt, removed from) the
// environment; waits for it and gives its wait status (-1 when it could not
// start). The child test arms its own watchdog. `program` runs a copy of
// this binary in its place.
inline int run_self(const std::string& filter, const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& cwd = "", const std::string& program = "") {
  std::string exe = program.empty() ? std::filesystem::read_symlink("/proc/self/exe").string() : program;
  std::vector<std::string> env_text;
  for (char** e = ::environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_text.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv = {exe.data(), filter_arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

inline bool exited_with(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace glimwade::test
