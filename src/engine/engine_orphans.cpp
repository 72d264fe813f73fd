// What an engine leaves behind outside its process group: the marks of the
// engines of this run and the ending of their orphans.
#include "engine/engine_orphans.h"

#include <atomic>
#include <cstdio>
#include <sys/random.h>
#include <unistd.h>

#include "platform/orphans.h"
#include "util/text.h"

namespace glimwade {
namespace {

// Random per run of the application, so no process of another run (or the
// shell's own environment) carries it.
const std::string& run_token() {
  static const std::string token = [] {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      const unsigned long pid = static_cast<unsigned long>(::getpid());
      for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(pid >> (8 * (i % 4)));
    }
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }();
  return token;
}

std::string entry_prefix() { return std::string(kEngineRunVariable) + "=" + run_token() + "."; }

}  // namespace

std::string next_engine_mark() {
  static std::atomic<unsigned> starts{0};
  char number[16];
  std::snprintf(number, sizeof number, "%08u", ++starts);
  return run_token() + "." + number;
}

void end_engine_orphans(const std::string& mark) {
  if (mark.empty()) return;
  // Marks of one run have the same length, so this prefix is the whole entry.
  platform::end_orphans(std::string(kEngineRunVariable) + "=" + mark);
}

void end_all_engine_orphans() { platform::end_orphans(entry_prefix()); }

}  // namespace glimwade
