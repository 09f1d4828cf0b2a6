// The native window attempt, through the window module beside the launcher
// (launcher/startup/window_module.h). Every failure is raised as std::runtime_error
// whose message is the reason alone: the dlerror() text, the toolkit's
// message, or the module's own.
#pragma once

#include <chrono>
#include <string>

#include "startup/window_module.h"

namespace tamsel {

// Opens `<launcher_dir>/tamsel-webkitgtk.so` and returns its interface. The
// module is never closed.
const tamsel_window_module& load_window_module(const std::string& launcher_dir);

// The module's steps, each raising its error.
void initialise_window(const tamsel_window_module& module, const tamsel_window_settings& settings);
void warm_window(const tamsel_window_module& module, const tamsel_window_settings& settings,
                 std::chrono::milliseconds duration);
void create_window(const tamsel_window_module& module, const tamsel_window_settings& settings);
void run_window(const tamsel_window_module& module);

}  // namespace tamsel
