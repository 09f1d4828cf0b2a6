// bench/player_window_bench.sh's tool: how long the bundled player takes
// from the launcher's start to the first page of the library painted in the
// window, on an Xvfb display of its own, read back through the X server.
//
//   player_window_bench MUSIC_DIR RUNS [BUILD_DIR...]
//
// Two kinds of start, RUNS of each (only the later ones with STARTS=later
// in the environment):
//   - first start: an empty index, so the first rows appear once the scan
//     has indexed its first batch and the page's next poll sees them;
//   - later start: the library already indexed (the usual start), with the
//     start-up rescan of the unchanged files running beside it.
// Each start is timed to four moments: the web view's process up, the window
// mapped, the page's first paint (the sidebar's logo) and the songs list's
// first rows painted; each is printed as median and range. Then the memory
// of the launcher and of WebKit's processes with the library shown.
//
// With BUILD_DIRs, the player of each of those builds (its launcher, window
// module, backend and interface) is measured instead of this build's, the
// builds taking turns start by start, so a machine that gets busier or
// quieter meanwhile weighs on each of them alike.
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
#include "proc_stat.h"
#include "songs_list.h"
#include "window_bench.h"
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

// One install root of the player from the build in `build_dir`: the
// launcher, its window module, the player backend with its interface, and a
// home of its own, with the index in `index_dir`.
class player_install {
 public:
  player_install(const std::string& build_dir, const std::string& music_dir,
                 const std::string& index_dir) {
    root_.add_launcher(/*with_window_module=*/false);
    const auto replace = fs::copy_options::overwrite_existing;
    fs::copy_file(build_dir + "/launcher/tamsel", root_.launcher(), replace);
    fs::copy_file(build_dir + "/launcher/tamsel-webkitgtk.so",
                  root_.path() + "/launcher/tamsel-webkitgtk.so", replace);
    root_.add_backend(build_dir + "/server/main.so");
    fs::copy(build_dir + "/server/web", root_.server_dir() + "/web", fs::copy_options::recursive);
    for (const char* dir : {"data", "cache", "config"}) {
      fs::create_directories(root_.path() + "/home/" + dir);
    }
    music_dir_ = music_dir;
    index_dir_ = index_dir;
  }

  // The same port at each start, as a user's settings name one: WebKit's
  // cache holds the interface's files by their URL, so only then does a
  // later start find them there. (Each start waits for the last launcher
  // to have ended.)
  std::unique_ptr<tamsel::test::launcher_process> start(const std::string& display) {
    root_.write_standard_config(
        port_, "MUSIC_DIR = \"" + music_dir_ + "\"\nINDEX_DIR = \"" + index_dir_ + "\"\n");
    tamsel::test::process_options options;
    options.program = root_.launcher();
    options.env = tamsel::bench::launcher_environment(root_.path() + "/home", display);
    return std::make_unique<tamsel::test::launcher_process>(options);
  }

  uint16_t port() const { return port_; }

 private:
  tamsel::test::install_root root_;
  std::string music_dir_, index_dir_;
  uint16_t port_ = tamsel::test::free_port();
};

bool has_web_process(pid_t launcher) {
  return !tamsel::test::children_of(launcher, "WebKitWebProces").empty();
}

struct start_times {
  double web_process_ms = 0;  // to the web view's process started
  double window_ms = 0;       // to the window mapped
  double page_ms = 0;         // to the page's first paint
  double rows_ms = 0;         // to the songs list's first rows painted
};

// Starts the launcher and times it; the launcher is left running.
start_times time_start(tamsel::test::x11_client& display, const std::string& display_name,
                       player_install& install,
                       std::unique_ptr<tamsel::test::launcher_process>& launcher,
                       x11_window& window) {
  const auto start = clock_type::now();
  launcher = install.start(display_name);
  start_times times;
  window = 0;
  for (;;) {
    const double now = ms_since(start);
    if (times.web_process_ms == 0 && has_web_process(launcher->pid())) times.web_process_ms = now;
    if (window == 0) {
      if (const std::optional<x11_window> found = display.wait_for_window(kTitle, 0ms)) {
        window = *found;
        times.window_ms = now;
      }
    }
    if (window != 0 && times.page_ms == 0 && tamsel::bench::page_painted(display, window))
      times.page_ms = now;
    // The first and the third row: a list, not a line of the empty state.
    if (window != 0 && times.page_ms != 0 &&
        tamsel::test::songs_row_shows_text(display, window, 0) &&
        tamsel::test::songs_row_shows_text(display, window, 2)) {
      times.rows_ms = now;
      if (times.web_process_ms == 0) times.web_process_ms = now;
      return times;
    }
    if (now > std::chrono::duration<double, std::milli>(kTimeout).count()) {
      throw std::runtime_error(std::string(window == 0 ? "no window: " : "no rows: ") +
                               launcher->stderr_text());
    }
    std::this_thread::sleep_for(5ms);
  }
}

void report(const std::string& what, const std::vector<start_times>& runs) {
  std::vector<double> web, window, page, rows;
  for (const start_times& run : runs) {
    web.push_back(run.web_process_ms);
    window.push_back(run.window_ms);
    page.push_back(run.page_ms);
    rows.push_back(run.rows_ms);
  }
  std::printf(
      "%s, %zu runs:\n  web process up:       %s\n  window mapped:        %s\n"
      "  page painted:         %s\n  first rows painted:   %s\n",
      what.c_str(), runs.size(), tamsel::bench::summary(web).c_str(),
      tamsel::bench::summary(window).c_str(), tamsel::bench::summary(page).c_str(),
      tamsel::bench::summary(rows).c_str());
  std::fflush(stdout);
}

// The launcher and its WebKit children: peak and proportional memory.
void report_memory(const std::string& what, pid_t launcher) {
  std::vector<std::pair<std::string, pid_t>> processes = {{"launcher", launcher}};
  for (const tamsel::test::proc_stat& child : tamsel::test::children_of(launcher, "WebKit")) {
    processes.emplace_back(child.comm, child.pid);
  }
  long total_pss = 0;
  std::printf("memory with the library shown%s:\n", what.c_str());
  for (const auto& [name, pid] : processes) {
    const long pss = tamsel::bench::pss_kib(pid);
    total_pss += pss;
    std::printf("  %-18s VmHWM %7ld KiB   Pss %7ld KiB\n", name.c_str(),
                tamsel::bench::status_kib(pid, "VmHWM"), pss);
  }
  std::printf("  sum of Pss: %ld KiB\n", total_pss);
  std::fflush(stdout);
}

// One build under measure: its name in the report, and its starts.
struct build_under_test {
  std::string dir;
  std::string label;  // "" when only this build is measured
  std::vector<start_times> first, later;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MUSIC_DIR RUNS [BUILD_DIR...]\n", argv[0]);
    return 2;
  }
  const std::string music_dir = fs::absolute(argv[1]);
  const int runs = std::max(1, std::atoi(argv[2]));
  std::vector<build_under_test> builds;
  for (int i = 3; i < argc; ++i) {
    builds.push_back({fs::absolute(argv[i]).string(), std::string(" (") + argv[i] + ")", {}, {}});
  }
  if (builds.empty()) builds.push_back({TAMSEL_BUILD_DIR, "", {}, {}});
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
    auto print_run = [](const char* kind, int run, const build_under_test& build,
                        const start_times& t) {
      std::printf(
          "%s start %d%s: web process %.0f ms, window %.0f ms, page %.0f ms, rows %.0f ms\n", kind,
          run + 1, build.label.c_str(), t.web_process_ms, t.window_ms, t.page_ms, t.rows_ms);
      std::fflush(stdout);
    };
    auto index_of = [&](size_t build, int run) {
      return (work / ("index-" + std::to_string(build) + "-" + std::to_string(run))).string();
    };

    const char* starts = std::getenv("STARTS");
    const bool first_starts = starts == nullptr || std::string(starts) != "later";
    for (int run = 0; first_starts && run < runs; ++run) {
      for (size_t b = 0; b < builds.size(); ++b) {
        player_install install(builds[b].dir, music_dir, index_of(b, run));
        builds[b].first.push_back(time_start(display, x.display(), install, launcher, window));
        print_run("first", run, builds[b], builds[b].first.back());
        tamsel::bench::stop_launcher(display, window, launcher);
        if (run > 0) fs::remove_all(index_of(b, run));
      }
    }
    for (const build_under_test& build : builds) {
      if (first_starts) report("first start, empty index" + build.label, build.first);
    }

    // Each build's index of its first run, scanned to its end, for the
    // later starts.
    std::vector<std::unique_ptr<player_install>> installs;
    for (size_t b = 0; b < builds.size(); ++b) {
      installs.push_back(
          std::make_unique<player_install>(builds[b].dir, music_dir, index_of(b, 0)));
      time_start(display, x.display(), *installs[b], launcher, window);
      tamsel::bench::wait_for_scan(installs[b]->port());
      tamsel::bench::stop_launcher(display, window, launcher);
    }

    for (int run = 0; run < runs; ++run) {
      for (size_t b = 0; b < builds.size(); ++b) {
        builds[b].later.push_back(time_start(display, x.display(), *installs[b], launcher, window));
        print_run("later", run, builds[b], builds[b].later.back());
        if (run + 1 < runs) {
          tamsel::bench::stop_launcher(display, window, launcher);
          continue;
        }
        // The last start of each build stays up for its memory.
        tamsel::bench::wait_for_scan(installs[b]->port());
        std::this_thread::sleep_for(1s);  // the page settles after the rescan's last poll
        report_memory(builds[b].label, launcher->pid());
        tamsel::bench::stop_launcher(display, window, launcher);
      }
    }
    for (const build_under_test& build : builds) {
      report("later start, library indexed" + build.label, build.later);
    }
    fs::remove_all(work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "player_window_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
