// The class names of the top-level windows on an X display, for tests of a real window.
#pragma once

#include <string>
#include <vector>

// The WM_CLASS class of each top-level window on `display`, read over a
// connection of its own as a window manager or dock would; empty when the
// display cannot be opened.
std::vector<std::string> top_level_classes(const std::string& display);
