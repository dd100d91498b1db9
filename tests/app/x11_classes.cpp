// Reads the class names of the top-level windows on an X display (kept apart: Xlib's macros clash with ours).
#include "x11_classes.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

std::vector<std::string> top_level_classes(const std::string& display) {
  std::vector<std::string> classes;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return classes;
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_back, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(d, children[i], &hint)) continue;
      if (hint.res_class) classes.emplace_back(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return classes;
}
