// What the benchmarks that run the player in the real window share: the
// launcher's environment on an X display, the page's first paint read back,
// the scan's end, a clean stop, a run's summary and a process's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher_process.h"
#include "x11_display.h"

namespace tamsel::bench {

// The launcher's environment: a home of its own at `home` (its XDG folders
// inside), the X display `display`, and nothing that would take it to
// Wayland or to the desktop's accessibility bus.
tamsel::test::env_changes launcher_environment(const std::string& home, const std::string& display);

// Whether the page has painted: the sidebar's logo, a bright gradient square
// at the window's top left (server/web/app.css), where the window shows only
// its dark background before the page's first frame.
bool page_painted(tamsel::test::x11_client& display, tamsel::test::x11_window window);

// Closes the window as a window manager does and waits for the launcher to
// end (killed after 20 s).
void stop_launcher(tamsel::test::x11_client& display, tamsel::test::x11_window window,
                   std::unique_ptr<tamsel::test::launcher_process>& launcher);

// Waits until the backend on `port` says its scan has ended; throws after
// 10 minutes.
void wait_for_scan(uint16_t port);

// "median N ms (min N, max N)" of `values` (not empty).
std::string summary(std::vector<double> values);

// A field of /proc/PID/status in KiB (VmHWM, VmRSS), and the proportional
// set size from /proc/PID/smaps_rollup; 0 when it cannot be read.
long status_kib(pid_t pid, const std::string& key);
long pss_kib(pid_t pid);

}  // namespace tamsel::bench
