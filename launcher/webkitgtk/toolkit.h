// Starting GTK for the window: the program's names, then the display.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "startup/window_module.h"

namespace tamsel::webkitgtk {

// Names the program after `settings.application_id` (the X window's WM_CLASS,
// the Wayland app id) and `settings.title` (the name a desktop shows), opens
// the display, and registers the process's GtkApplication under the id (the
// MPRIS name WebKit gives the player). False, with a reason naming the
// display variables and what was tried, when no display can be opened.
bool initialise_toolkit(const tamsel_window_settings& settings, std::string* err);

// The application registered by initialise_toolkit; the window is added to
// it. Never freed.
GtkApplication* application();

}  // namespace tamsel::webkitgtk
