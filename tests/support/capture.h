#pragma once
// Small scoped helpers for tests: shortened timings that are restored when
// the scope ends, and the lines written to standard error while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/timings.h"

namespace glimwade::test {

// Sets the timings for the scope; the defaults come back at its end.
struct ScopedTimings {
  explicit ScopedTimings(const Timings& t) { set_timings(t); }
  ~ScopedTimings() { set_timings(Timings{}); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;
};

// Collects the standard-error lines (from any thread) while it lives.
class StderrLines {
 public:
  StderrLines() {
    set_stderr_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(m_);
      lines_.push_back(line);
    });
  }
  ~StderrLines() { set_stderr_sink(nullptr); }
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace glimwade::test
