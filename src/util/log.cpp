/*
 * Sends each line either to a replaceable sink or to standard error with a newline added. Both
 * paths and set_stderr_sink take one mutex, so a sink swap waits for any line in progress.
 */
#include "util/log.h"

#include <mutex>
#include <unistd.h>

#include "util/files.h"

namespace glimwade {
namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Function-local statics exist from first use, whatever order static initialisation runs in.
std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}
}  // namespace

void eprintln(std::string_view line) {
  std::string text(line);
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (sink()) {
    sink()(text);
    return;
  }
  text += '\n';
  (void)write_all(STDERR_FILENO, text);  // nowhere to report a failure
}

void set_stderr_sink(std::function<void(const std::string&)> s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace glimwade
