#pragma once
// X11 look-ups for GUI tests. The header includes no X11 header, whose
// macros (None, Status, ...) clash with ordinary names.
#include <string>

namespace glimwade::test {
// The X window (top level or one level below) whose name is `title`; 0 when
// there is none or the display cannot be opened.
unsigned long find_x_window(const std::string& title);
}  // namespace glimwade::test
