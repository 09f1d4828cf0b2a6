// Starting GTK for the window: the program's names, then the display.
#pragma once

#include <string>

#include "window_module.h"

namespace tamsel::webkitgtk {

// Names the program after `settings.application_id` (the X window's WM_CLASS,
// the folders WebKit keeps data in) and `settings.title` (the name a desktop
// shows), then opens the display. False, with a reason naming the display
// variables and what was tried, when no display can be opened.
bool initialise_toolkit(const tamsel_window_settings& settings, std::string* err);

}  // namespace tamsel::webkitgtk
