// bench/player_window_bench.sh's tool: how long the bundled player takes
// from the launcher's start to the first page of the library painted in the
// window, on an Xvfb display of its own, read back through the X server.
//
//   player_window_bench MUSIC_DIR RUNS
//
// Two kinds of start, RUNS of each:
//   - first start: an empty index, so the first rows appear once the scan
//     has indexed its first batch and the page's next poll sees them;
//   - later start: the library already indexed (the usual start), with the
//     start-up rescan of the unchanged files running beside it.
// Each prints the time to the window mapped and to the songs list's first
// rows painted, median and range, then the memory of the launcher and of
// WebKit's processes with the library shown.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "songs_list.h"
#include "x11_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsel::test::x11_window;
using clock_type = std::chrono::steady_clock;

const std::string kTitle = "Tamsel Music Player";
constexpr auto kTimeout = 120s;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// One install root of the player: the launcher, its window module, the
// player backend with its interface, and a home of its own, with the index
// in `index_dir`.
class player_install {
 public:
  player_install(const std::string& music_dir, const std::string& index_dir) {
    root_.add_launcher(/*with_window_module=*/true);
    root_.add_backend(TAMSEL_BUILD_DIR "/server/main.so");
    fs::copy(TAMSEL_BUILD_DIR "/server/web", root_.server_dir() + "/web",
             fs::copy_options::recursive);
    for (const char* dir : {"data", "cache", "config"}) {
      fs::create_directories(root_.path() + "/home/" + dir);
    }
    music_dir_ = music_dir;
    index_dir_ = index_dir;
  }

  // A new port each start, so a launcher that is still letting go of the
  // last one cannot stand in the way.
  std::unique_ptr<tamsel::test::launcher_process> start(const std::string& display) {
    port_ = tamsel::test::free_port();
    root_.write_standard_config(
        port_, "MUSIC_DIR = \"" + music_dir_ + "\"\nINDEX_DIR = \"" + index_dir_ + "\"\n");
    tamsel::test::process_options options;
    options.program = root_.launcher();
    const std::string home = root_.path() + "/home";
    options.env = {
        {"DISPLAY", display},
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"NO_AT_BRIDGE", "1"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", std::nullopt},
    };
    return std::make_unique<tamsel::test::launcher_process>(options);
  }

  uint16_t port() const { return port_; }

 private:
  tamsel::test::install_root root_;
  std::string music_dir_, index_dir_;
  uint16_t port_ = 0;
};

struct start_times {
  double window_ms = 0;  // to the window mapped
  double rows_ms = 0;    // to the songs list's first rows painted
};

// Starts the launcher and times it; the launcher is left running.
start_times time_start(tamsel::test::x11_client& display, const std::string& display_name,
                       player_install& install,
                       std::unique_ptr<tamsel::test::launcher_process>& launcher,
                       x11_window& window) {
  const auto start = clock_type::now();
  launcher = install.start(display_name);
  start_times times;
  const std::optional<x11_window> found = display.wait_for_window(kTitle, kTimeout);
  if (!found) throw std::runtime_error("no window: " + launcher->stderr_text());
  times.window_ms = ms_since(start);
  window = *found;
  // The first and the third row: a list, not a line of the empty state.
  while (!(tamsel::test::songs_row_shows_text(display, window, 0) &&
           tamsel::test::songs_row_shows_text(display, window, 2))) {
    if (ms_since(start) > std::chrono::duration<double, std::milli>(kTimeout).count()) {
      throw std::runtime_error("the songs list was never painted: " + launcher->stderr_text());
    }
    std::this_thread::sleep_for(5ms);
  }
  times.rows_ms = ms_since(start);
  return times;
}

void stop(tamsel::test::x11_client& display, x11_window window,
          std::unique_ptr<tamsel::test::launcher_process>& launcher) {
  display.send_delete_window(window);
  if (!launcher->wait_exit(20s)) launcher->send_signal(SIGKILL);
  launcher.reset();
}

// Waits until the backend says its scan has ended.
void wait_for_scan(uint16_t port) {
  const auto deadline = clock_type::now() + 10min;
  while (clock_type::now() < deadline) {
    const tamsel::test::http_reply reply = tamsel::test::http_get(port, "/api/library");
    if (reply.status == 200 && reply.body.find("\"scanning\":false") != std::string::npos) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("the scan did not end in 10 minutes");
}

std::string summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  char text[128];
  std::snprintf(text, sizeof text, "median %.0f ms (min %.0f, max %.0f)", values[values.size() / 2],
                values.front(), values.back());
  return text;
}

void report(const std::string& what, const std::vector<start_times>& runs) {
  std::vector<double> window, rows;
  for (const start_times& run : runs) {
    window.push_back(run.window_ms);
    rows.push_back(run.rows_ms);
  }
  std::printf("%s, %zu runs:\n  window mapped:        %s\n  first rows painted:   %s\n",
              what.c_str(), runs.size(), summary(window).c_str(), summary(rows).c_str());
  std::fflush(stdout);
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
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

// The launcher and its WebKit children: peak and proportional memory.
void report_memory(pid_t launcher) {
  std::vector<std::pair<std::string, pid_t>> processes = {{"launcher", launcher}};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != launcher) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKit", 0) == 0) processes.emplace_back(command, std::stoi(name));
  }
  long total_pss = 0;
  std::printf("memory with the library shown:\n");
  for (const auto& [name, pid] : processes) {
    const long pss = pss_kib(pid);
    total_pss += pss;
    std::printf("  %-18s VmHWM %7ld KiB   Pss %7ld KiB\n", name.c_str(), status_kib(pid, "VmHWM"),
                pss);
  }
  std::printf("  sum of Pss: %ld KiB\n", total_pss);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MUSIC_DIR RUNS\n", argv[0]);
    return 2;
  }
  const std::string music_dir = fs::absolute(argv[1]);
  const int runs = std::max(1, std::atoi(argv[2]));
  // Launchers left behind by a failed run end with this process.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    tamsel::test::xvfb_server x;
    tamsel::test::x11_client display(x.display());
    const fs::path work =
        fs::temp_directory_path() / ("tamsel-window-bench-" + std::to_string(getpid()));
    fs::create_directories(work);

    std::unique_ptr<tamsel::test::launcher_process> launcher;
    x11_window window = 0;

    std::vector<start_times> first;
    for (int run = 0; run < runs; ++run) {
      const std::string index = (work / ("index-" + std::to_string(run))).string();
      player_install install(music_dir, index);
      first.push_back(time_start(display, x.display(), install, launcher, window));
      std::printf("first start %d: window %.0f ms, rows %.0f ms\n", run + 1, first.back().window_ms,
                  first.back().rows_ms);
      std::fflush(stdout);
      stop(display, window, launcher);
      if (run > 0) fs::remove_all(index);
    }
    report("first start, empty index", first);

    // The index of the first run, scanned to its end, for the later starts.
    const std::string index = (work / "index-0").string();
    player_install install(music_dir, index);
    time_start(display, x.display(), install, launcher, window);
    wait_for_scan(install.port());
    stop(display, window, launcher);

    std::vector<start_times> later;
    for (int run = 0; run < runs; ++run) {
      later.push_back(time_start(display, x.display(), install, launcher, window));
      std::printf("later start %d: window %.0f ms, rows %.0f ms\n", run + 1, later.back().window_ms,
                  later.back().rows_ms);
      std::fflush(stdout);
      if (run + 1 < runs) stop(display, window, launcher);
    }
    report("later start, library indexed", later);
    wait_for_scan(install.port());
    std::this_thread::sleep_for(1s);  // the page settles after the rescan's last poll
    report_memory(launcher->pid());
    stop(display, window, launcher);
    fs::remove_all(work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "player_window_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
