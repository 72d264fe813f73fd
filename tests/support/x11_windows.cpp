/*
 * Finds an X window by name, walking the window tree from the default screen's root two levels
 * down, depth first, and stopping at the first match; each call opens and closes its own display
 * connection.
 */
#include "x11_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace glimwade::test {
namespace {

unsigned long find_in(Display* d, Window w, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    // The comparison is made before XFree, since name is not usable after it.
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  // Starting at 2 from the root searches top-level windows and their direct children.
  if (depth == 0) return 0;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root_ret, &parent, &children, &n)) return 0;
  unsigned long found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_in(d, children[i], title, depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

unsigned long find_x_window(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  unsigned long w = find_in(d, DefaultRootWindow(d), title, 2);
  XCloseDisplay(d);
  return w;
}

}  // namespace glimwade::test
