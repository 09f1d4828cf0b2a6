/*
 * Helpers for the window benchmarks. They build the launcher's environment from the test home
 * environment, and detect the first paint by sampling window pixels. They close the window and
 * kill the launcher if it outlasts 20 s, and poll /api/library every 100 ms until scanning is
 * false. They also summarise samples and read memory fields from /proc.
 */
#include "window_bench.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "http_client.h"

namespace tamsel::bench {

using namespace std::chrono_literals;

tamsel::test::env_changes launcher_environment(const std::string& home,
                                               const std::string& display) {
  tamsel::test::env_changes env = tamsel::test::home_environment(home);
  env["DISPLAY"] = display;
  env["NO_AT_BRIDGE"] = "1";
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["GDK_BACKEND"] = std::nullopt;
  return env;
}

bool page_painted(tamsel::test::x11_client& display, tamsel::test::x11_window window) {
  const std::vector<uint32_t> colours = display.pixels(window, 20, 20, 40, 40);
  // Any sampled pixel whose low byte is above 0x80 counts as painted.
  return std::any_of(colours.begin(), colours.end(),
                     [](uint32_t colour) { return (colour & 0xff) > 0x80; });
}

void stop_launcher(tamsel::test::x11_client& display, tamsel::test::x11_window window,
                   std::unique_ptr<tamsel::test::launcher_process>& launcher) {
  display.send_delete_window(window);
  // `wait_exit` returns false on timeout, and then SIGKILL follows. The process object is released
  // either way.
  if (!launcher->wait_exit(20s)) launcher->send_signal(SIGKILL);
  launcher.reset();
}

void wait_for_scan(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 10min;
  while (std::chrono::steady_clock::now() < deadline) {
    const tamsel::test::http_reply reply = tamsel::test::http_get(port, "/api/library");
    // A substring match on the JSON body. A non-200 reply or an ongoing scan keeps polling.
    if (reply.status == 200 && reply.body.find("\"scanning\":false") != std::string::npos) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("the scan did not end in 10 minutes");
}

std::string summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  char text[128];
  // The median is the upper middle value: 4 samples give element 2.
  std::snprintf(text, sizeof text, "median %5.0f ms (min %5.0f, max %5.0f)",
                values[values.size() / 2], values.front(), values.back());
  return text;
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // `rfind(..., 0) == 0` is a prefix test, and the colon keeps "VmRSS" from matching a longer
    // key. strtol skips the spaces and stops before " kB".
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

}  // namespace tamsel::bench
