#pragma once
// Start-up and page milestones for scripts/bench.sh: when GLIMWADE_BENCH_TRACE
// names a file, each mark appends "<name> <monotonic ns>" to it. Without the
// variable a mark costs one load of a flag.
#include <string_view>

namespace glimwade {

void bench_mark(std::string_view name);

}  // namespace glimwade
