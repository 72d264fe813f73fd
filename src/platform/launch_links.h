#pragma once
// The links a launch carries: its arguments, as the window host hands them
// to the shell in the deep-link event.
#include <string>
#include <vector>

namespace glimwade::platform {

// The event the window host hands a launch's links to the shell in: a JSON
// array of absolute URL texts.
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// The launch arguments (without the program name) as URL texts for the
// deep-link event: an argument with a URL scheme ("glimwade://...",
// "https://...", "file://...") stays as it is; any other argument is a file
// path, made absolute against `cwd` and written as a file:// URL. Empty
// arguments, and relative paths when `cwd` is not absolute, are left out.
std::vector<std::string> launch_args_to_urls(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace glimwade::platform
