#pragma once
// The desktop application's start, called by the process entry for every
// command line that is not a token-store call.

namespace glimwade {
int app_entry(int argc, char** argv);
}  // namespace glimwade
