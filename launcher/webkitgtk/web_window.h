// The player's window: a GTK window holding one WebKit web view.
#pragma once

#include <cstdint>
#include <string>

#include "startup/window_module.h"

namespace tamsel::webkitgtk {

// Makes the web view the window will hold, with `settings` (its data
// folders, colour and rules), and starts its web process, and with it
// WebKit's network process, on an empty page; then runs GTK's main loop for
// `milliseconds`, while those processes start up. No window exists yet.
// False, with the reason, when the view cannot be made or its process ended
// before the time was up (then it returns at once). GTK must be initialised.
bool warm_web_view(const tamsel_window_settings& settings, uint32_t milliseconds, std::string* err);

// Creates the window around the web view (made here when warm_web_view was
// not called) and starts loading `settings.url`; the window is not shown
// yet. False when the web view's process has already ended.
bool create_web_window(const tamsel_window_settings& settings, std::string* err);

// Shows the window and runs GTK's main loop until the user has closed the
// window (true) or the web view's process has terminated (false, with the
// reason). Either way the window and its web view are gone on return.
bool run_web_window(std::string* err);

// Any thread: whether the window is shown, and asking the main loop to bring
// it to the front (false when it is not shown).
bool web_window_shown();
bool present_web_window();

}  // namespace tamsel::webkitgtk
