#include "util/timings.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace glimwade {
namespace {
// Old records are kept alive: a reference handed out earlier stays valid.
std::mutex g_mutex;
std::atomic<const Timings*> g_current{nullptr};
}  // namespace

const Timings& timings() {
  const Timings* t = g_current.load();
  if (t) return *t;
  static const Timings defaults;
  return defaults;
}

void set_timings(const Timings& t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_current.store(new Timings(t));  // intentionally never freed
}

}  // namespace glimwade
