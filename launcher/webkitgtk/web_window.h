// The player's window: a GTK window holding one WebKit web view.
#pragma once

#include <string>

#include "startup/window_module.h"

namespace tamsel::webkitgtk {

// Creates the window and its web view with `settings` and starts loading
// `settings.url`; the window is not shown yet. GTK must be initialised.
bool create_web_window(const tamsel_window_settings& settings, std::string* err);

// Shows the window and runs GTK's main loop until the user has closed the
// window (true) or the web view's process has terminated (false, with the
// reason). Either way the window and its web view are gone on return.
bool run_web_window(std::string* err);

}  // namespace tamsel::webkitgtk
