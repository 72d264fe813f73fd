#pragma once
// The engine's two output streams while it runs: every byte copied to its
// log (engine_log's bounded writer), and standard output watched for the
// ready line with a bounded line buffer that looks only at new bytes.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/engine_log.h"
#include "platform/process.h"
#include "util/timings.h"

namespace glimwade {

// The longest line kept for the ready comparison; a longer line is never
// the ready line.
inline constexpr size_t kReadyLineKeep = 4096;

// Finds "GLIMWADE_READY <port>" at the start of a line, white space after it
// allowed. Each fed byte is looked at once and at most `keep` bytes of the
// current line are held, however long the output runs without a line feed.
class ReadyLineMatcher {
 public:
  explicit ReadyLineMatcher(uint16_t port, size_t keep = kReadyLineKeep);
  // True when these bytes completed the ready line (once; later bytes are
  // not looked at).
  bool feed(std::string_view bytes);
  // End of output: the last bytes without a line feed count as a line.
  bool finish();
  bool seen() const { return seen_; }
  // Bytes of the current line held.
  size_t held() const { return line_.size(); }

 private:
  bool end_line();
  std::string expected_;
  std::string line_;
  size_t keep_;
  bool overlong_ = false;
  bool seen_ = false;
};

// One-way channel of empty messages from the output reader.
struct ReadyChannel {
  std::mutex m;
  std::condition_variable cv;
  int messages = 0;
  bool closed = false;

  void send();
  void close();
  // True when a message arrived (and was taken); false after the time-out
  // or when the channel is closed (`*was_closed` tells which).
  bool wait(Ms timeout, bool* was_closed);
};

// The reader thread's body: both streams to the log until both end, the
// ready line to the channel; closes the channel at the end.
void watch_engine_output(platform::Fd out, platform::Fd err, std::shared_ptr<EngineLogWriter> log, uint16_t port,
                         std::shared_ptr<ReadyChannel> ready);

}  // namespace glimwade
