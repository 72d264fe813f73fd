#pragma once
#include <string>

namespace glimwade {
// The system's description of an errno value followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// The same for the current errno.
std::string last_os_error();
}  // namespace glimwade
