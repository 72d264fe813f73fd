// The engine's two output streams while it runs: every byte copied to its
// log (engine_log's bounded writer), and standard output watched for the
// ready line with a bounded line buffer that looks only at new bytes.
#include "engine/engine_output.h"

#include <cstring>

#include "util/text.h"

namespace glimwade {

ReadyLineMatcher::ReadyLineMatcher(uint16_t port, size_t keep)
    : expected_("GLIMWADE_READY " + std::to_string(port)), keep_(keep) {}

bool ReadyLineMatcher::end_line() {
  bool match = false;
  if (!overlong_) {
    // White space at the end (any kind) does not count; at the start it does.
    const std::string text = utf8_lossy(line_);
    match = starts_with(text, expected_) && trim_unicode(text) == expected_;
  }
  line_.clear();
  overlong_ = false;
  if (match) seen_ = true;
  return match;
}

bool ReadyLineMatcher::feed(std::string_view bytes) {
  while (!seen_ && !bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t part = found ? static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
    if (!overlong_) {
      const size_t room = keep_ - line_.size();
      if (part > room) {
        overlong_ = true;
        line_.clear();
      } else {
        line_.append(bytes.data(), part);
      }
    }
    if (!found) return false;
    bytes.remove_prefix(part + 1);
    if (end_line()) return true;
  }
  return false;
}

bool ReadyLineMatcher::finish() {
  if (seen_ || (line_.empty() && !overlong_)) return false;
  return end_line();
}

void ReadyChannel::send() {
  std::lock_guard<std::mutex> l(m);
  ++messages;
  cv.notify_all();
}

void ReadyChannel::close() {
  std::lock_guard<std::mutex> l(m);
  closed = true;
  cv.notify_all();
}

bool ReadyChannel::wait(Ms timeout, bool* was_closed) {
  std::unique_lock<std::mutex> l(m);
  cv.wait_for(l, timeout, [&] { return messages > 0 || closed; });
  *was_closed = false;
  if (messages > 0) {
    --messages;
    return true;
  }
  *was_closed = closed;
  return false;
}

void watch_engine_output(platform::Fd out, platform::Fd err, std::shared_ptr<EngineLogWriter> log, uint16_t port,
                         std::shared_ptr<ReadyChannel> ready) {
  ReadyLineMatcher matcher(port);
  (void)platform::pump_pipes(out, err, [&](bool from_err, std::string_view bytes) {
    log->write(bytes);
    if (!from_err && matcher.feed(bytes)) ready->send();
  });
  if (matcher.finish()) ready->send();
  ready->close();
}

}  // namespace glimwade
