#pragma once
// The page-call core: whether a page's call runs (its shape and size, the
// permission table, the number of calls a window may have waiting, the
// caller check, the page load that sent it), the calls waiting for their
// answer, the answers' texts, and the page listeners with the event texts
// they are sent. A window host gives it only the transport: each call's
// relay text with the page it came from, a reply to send its answer
// through, a way onto its main thread and its own window commands.
//
// Threads: every member may be called from any thread (the core keeps its
// state under a lock of its own and calls out without it held); answers
// reach their reply on the host's main thread, through `post`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window_host.h"

namespace glimwade::platform {

// The largest call a page may send (its JSON text); the relay holds the same.
inline constexpr size_t kMaxCallChars = 1 << 20;

// The page that sent a call: its window, and the committed address and load
// number the host recorded for that page (never the view's live address).
struct CallOrigin {
  std::string window;
  std::string page_url;
  uint64_t generation = 0;
};

// Where one call's answer goes. Destroyed unsent when the page that made the
// call has gone.
class PageReply {
 public:
  virtual ~PageReply() = default;
  virtual void send(const std::string& text) = 0;
};

// The permission table as the core reads it: which window and page may call
// which command, the refusal's text, and which pages are the host's own.
class CallPermissions {
 public:
  virtual ~CallPermissions() = default;
  virtual bool allows(const std::string& window, const std::string& page_url, const std::string& command) const = 0;
  virtual std::string refusal(const std::string& command) const = 0;
  virtual bool is_app_page(const std::string& url) const = 0;
};

// What the window host does for the core.
struct PageCallTransport {
  // Queues fn to the host's main thread.
  std::function<void(std::function<void()>)> post;
  // The load a window shows now; none when the window has gone. Main thread.
  std::function<std::optional<uint64_t>(const std::string& window)> current_page;
  // The host's own window commands ("plugin:window|close", ...), for the
  // calling window; main thread.
  std::function<Result<Json>(const std::string& window, const std::string& command)> window_command;
};

// "Command <name> not found": the answer for a name nothing serves.
std::string command_not_found_text(const std::string& command);

class PageCalls {
 public:
  PageCalls(std::shared_ptr<const CallPermissions> permissions, PageCallTransport transport);

  void set_command_handler(CommandHandler handler);
  void set_caller_check(CallerCheck check);
  // The caller check in force, for a host that asks the same of a page's
  // other requests (pointer lock); empty before one is set.
  CallerCheck caller_check();

  // A page's call as the relay sent it (platform/relay_call.h), from the
  // page `origin`; answered through `reply`, at once or later. Main thread.
  void receive(const CallOrigin& origin, std::string_view relay_text, std::unique_ptr<PageReply> reply);

  // The window shows a new load: the calls and listeners of its earlier
  // pages go. Main thread.
  void page_committed(const std::string& window, uint64_t generation);
  // The window has gone, with its calls and listeners. Main thread.
  void window_gone(const std::string& window);

  // The texts to hand to each page listening for `event`: (window, text).
  std::vector<std::pair<std::string, std::string>> event_texts(const std::string& event, const Json& payload);

  // How many calls of the window wait for their answer.
  size_t waiting(const std::string& window);

  // An answer as the relay reads it; a command's record keeps the order in
  // which it wrote its keys.
  static std::string answer_text(const Result<AnswerJson>& r);
  // A value's text wrapped as a successful answer, the value written once.
  static std::string ok_answer_text(const std::string& value);

 private:
  struct Waiting {
    std::string window;
    uint64_t generation = 0;
    std::unique_ptr<PageReply> reply;
  };
  struct WindowCalls {
    size_t in_flight = 0;
    std::map<uint64_t, std::string> listeners;  // page handler id -> event
  };

  void run(uint64_t id, Invocation inv);
  Result<Json> host_command(const std::string& window, const std::string& command, const Json& args);
  void finish(uint64_t id, const std::string& text);
  // From any thread: the answer goes to the main thread, then to its page.
  void finish_later(uint64_t id, std::string text);
  void drop(const std::function<bool(const Waiting&)>& which);

  std::shared_ptr<const CallPermissions> permissions_;
  PageCallTransport transport_;
  std::mutex m_;
  CommandHandler handler_;
  CallerCheck caller_check_;
  std::map<uint64_t, Waiting> waiting_;
  std::map<std::string, WindowCalls> windows_;
  uint64_t next_id_ = 1;
};

}  // namespace glimwade::platform
