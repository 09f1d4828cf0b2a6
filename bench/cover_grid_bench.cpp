// bench/cover_grid_bench.sh's tool: how long the Albums page takes to paint
// the covers in view, in the real window on an Xvfb display of its own, read
// back through the X server; once with the interface as it is (thumbnails of
// 256 and 512 px) and once with an interface that asks for the full covers.
//
//   cover_grid_bench make-cover OUT.jpg SIDE
//       writes a SIDE x SIDE JPEG of red noise: large as camera-sized art is
//       (noise does not compress), and red, which nothing else in the page is
//   cover_grid_bench MUSIC_DIR RUNS LABEL=WEB_DIR...
//       the player of this build with each interface in turn, start by start
//
// Each interface gets an index of its own, scanned to its end first. Then
// each start (a new WebKit cache each time, so the page fetches every cover)
// is timed from the launcher's start to the window mapped, to the first
// cover painted and to all the covers in view painted: the red area of the
// window has reached 98 % of what it is once it has stopped growing. Two
// kinds of start: with the cover cache emptied first (each thumbnail is made
// on its first request) and with it kept (the usual start). Then the memory
// of WebKit's web process with the grid shown.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "proc_stat.h"
#include "window_bench.h"
#include "x11_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsel::test::x11_window;
using clock_type = std::chrono::steady_clock;

const std::string kTitle = "Tamsel Music Player";
constexpr auto kTimeout = 120s;
// The red area counts as final once it has not grown for this long.
constexpr auto kSettled = 3s;
constexpr double kPaintedShare = 0.98;
// The window is read back every kStride-th pixel each way.
constexpr int kStride = 4;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

int make_cover(const std::string& out, int side) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  if (pixbuf == nullptr) throw std::runtime_error("cannot allocate the picture");
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> red(200, 255), other(0, 60);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < side; ++y) {
    guchar* row = pixels + static_cast<ptrdiff_t>(y) * rowstride;
    for (int x = 0; x < side; ++x) {
      row[3 * x] = static_cast<guchar>(red(rng));
      row[3 * x + 1] = static_cast<guchar>(other(rng));
      row[3 * x + 2] = static_cast<guchar>(other(rng));
    }
  }
  GError* error = nullptr;
  const gboolean saved =
      gdk_pixbuf_save(pixbuf, out.c_str(), "jpeg", &error, "quality", "92", nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("cannot write " + out + ": " + why);
  }
  return 0;
}

// One install root of this build's player with the interface in `web_dir`
// and a home of its own, with the index in `index_dir`.
class player_install {
 public:
  player_install(const std::string& web_dir, const std::string& music_dir, std::string index_dir)
      : music_dir_(music_dir), index_dir_(std::move(index_dir)) {
    root_.add_launcher(/*with_window_module=*/true);
    root_.add_backend(std::string(TAMSEL_BUILD_DIR) + "/server/main.so");
    fs::copy(web_dir, root_.server_dir() + "/web", fs::copy_options::recursive);
  }

  std::string home() const { return root_.path() + "/home"; }
  const std::string& index_dir() const { return index_dir_; }
  uint16_t port() const { return port_; }

  std::unique_ptr<tamsel::test::launcher_process> start(const std::string& display) {
    root_.write_standard_config(
        port_, "MUSIC_DIR = \"" + music_dir_ + "\"\nINDEX_DIR = \"" + index_dir_ + "\"\n");
    tamsel::test::process_options options;
    options.program = root_.launcher();
    options.env = tamsel::bench::launcher_environment(home(), display);
    return std::make_unique<tamsel::test::launcher_process>(options);
  }

 private:
  tamsel::test::install_root root_;
  std::string music_dir_, index_dir_;
  uint16_t port_ = tamsel::test::free_port();
};

size_t red_area(tamsel::test::x11_client& display, x11_window window) {
  const auto [width, height] = display.size_of(window);
  const std::vector<uint32_t> colours = display.pixels(window, 0, 0, width, height);
  size_t red = 0;
  for (int y = 0; y < height; y += kStride) {
    for (int x = 0; x < width; x += kStride) {
      const uint32_t c = colours[static_cast<size_t>(y) * width + x];
      if (((c >> 16) & 0xff) > 160 && ((c >> 8) & 0xff) < 100 && (c & 0xff) < 100) ++red;
    }
  }
  return red;
}

struct grid_times {
  double window_ms = 0;       // to the window mapped
  double page_ms = 0;         // to the page's first paint
  double first_cover_ms = 0;  // to the first red pixel
  double all_covers_ms = 0;   // to kPaintedShare of the final red area
  size_t area = 0;            // the final red area, in sampled pixels
};

grid_times time_grid(tamsel::test::x11_client& display, const std::string& display_name,
                     player_install& install,
                     std::unique_ptr<tamsel::test::launcher_process>& launcher,
                     x11_window& window) {
  const auto start = clock_type::now();
  launcher = install.start(display_name);
  std::vector<std::pair<double, size_t>> samples;  // (ms, red area)
  grid_times times;
  window = 0;
  auto last_growth = clock_type::now();
  size_t most = 0;
  while (ms_since(start) < std::chrono::duration<double, std::milli>(kTimeout).count()) {
    if (window == 0) {
      if (const std::optional<x11_window> found = display.wait_for_window(kTitle, 0ms)) {
        window = *found;
        times.window_ms = ms_since(start);
      }
    } else {
      const size_t area = red_area(display, window);
      const double now = ms_since(start);
      if (times.page_ms == 0 && tamsel::bench::page_painted(display, window)) times.page_ms = now;
      samples.emplace_back(now, area);
      if (area > most) {
        most = area;
        last_growth = clock_type::now();
      }
      if (most > 0 && clock_type::now() - last_growth > kSettled) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (most == 0) {
    throw std::runtime_error(std::string(window == 0 ? "no window: " : "no cover painted: ") +
                             launcher->stderr_text());
  }
  times.area = most;
  for (const auto& [ms, area] : samples) {
    if (times.first_cover_ms == 0 && area > 0) times.first_cover_ms = ms;
    if (static_cast<double>(area) >= kPaintedShare * static_cast<double>(most)) {
      times.all_covers_ms = ms;
      break;
    }
  }
  return times;
}

long web_process_pss_kib(pid_t launcher) {
  long total = 0;
  for (const tamsel::test::proc_stat& child :
       tamsel::test::children_of(launcher, "WebKitWebProces")) {
    total += tamsel::bench::pss_kib(child.pid);
  }
  return total;
}

struct interface_under_test {
  std::string label, web_dir;
  std::unique_ptr<player_install> install;
  std::vector<grid_times> cold, warm;
  std::vector<double> pss_mib;
};

void report(const interface_under_test& ui) {
  for (const auto& [kind, runs] :
       {std::pair{"cover cache emptied", &ui.cold}, std::pair{"cover cache kept", &ui.warm}}) {
    std::vector<double> window, page, first, all;
    for (const grid_times& t : *runs) {
      window.push_back(t.window_ms);
      page.push_back(t.page_ms);
      first.push_back(t.first_cover_ms);
      all.push_back(t.all_covers_ms);
    }
    std::printf(
        "%s, %s, %zu runs:\n  window mapped:          %s\n  page painted:           %s\n"
        "  first cover painted:    %s\n  covers in view painted: %s\n",
        ui.label.c_str(), kind, runs->size(), tamsel::bench::summary(window).c_str(),
        tamsel::bench::summary(page).c_str(), tamsel::bench::summary(first).c_str(),
        tamsel::bench::summary(all).c_str());
  }
  std::vector<double> pss = ui.pss_mib;
  std::sort(pss.begin(), pss.end());
  std::printf("%s: web process Pss with the grid shown, median %.0f MiB\n", ui.label.c_str(),
              pss[pss.size() / 2]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "make-cover") {
      return make_cover(argv[2], std::max(16, std::atoi(argv[3])));
    }
    if (argc < 4) {
      std::fprintf(stderr,
                   "usage: %s make-cover OUT.jpg SIDE\n"
                   "       %s MUSIC_DIR RUNS LABEL=WEB_DIR...\n",
                   argv[0], argv[0]);
      return 2;
    }
    const std::string music_dir = fs::absolute(argv[1]);
    const int runs = std::max(1, std::atoi(argv[2]));
    // Launchers left behind by a failed run end with this process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    tamsel::test::xvfb_server x;
    tamsel::test::x11_client display(x.display());
    const fs::path work =
        fs::temp_directory_path() / ("tamsel-cover-bench-" + std::to_string(getpid()));
    fs::create_directories(work);

    std::vector<interface_under_test> interfaces;
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t equals = arg.find('=');
      if (equals == std::string::npos) throw std::runtime_error("not LABEL=WEB_DIR: " + arg);
      interface_under_test ui;
      ui.label = arg.substr(0, equals);
      ui.web_dir = fs::absolute(arg.substr(equals + 1));
      ui.install = std::make_unique<player_install>(
          ui.web_dir, music_dir, (work / ("index-" + std::to_string(i))).string());
      interfaces.push_back(std::move(ui));
    }

    std::unique_ptr<tamsel::test::launcher_process> launcher;
    x11_window window = 0;
    // Each index scanned to its end, and each cover made once, before the
    // runs.
    for (interface_under_test& ui : interfaces) {
      time_grid(display, x.display(), *ui.install, launcher, window);
      tamsel::bench::wait_for_scan(ui.install->port());
      tamsel::bench::stop_launcher(display, window, launcher);
    }
    for (int run = 0; run < runs; ++run) {
      for (const bool cold : {true, false}) {
        for (interface_under_test& ui : interfaces) {
          fs::remove_all(ui.install->home() + "/cache");
          if (cold) fs::remove_all(ui.install->index_dir() + "/covers");
          const grid_times t = time_grid(display, x.display(), *ui.install, launcher, window);
          (cold ? ui.cold : ui.warm).push_back(t);
          if (!cold) ui.pss_mib.push_back(web_process_pss_kib(launcher->pid()) / 1024.0);
          std::printf(
              "%s, run %d, %s: window %.0f ms, page %.0f ms, first cover %.0f ms, covers in "
              "view %.0f ms (red area %zu)\n",
              ui.label.c_str(), run + 1, cold ? "cover cache emptied" : "cover cache kept",
              t.window_ms, t.page_ms, t.first_cover_ms, t.all_covers_ms, t.area);
          std::fflush(stdout);
          tamsel::bench::stop_launcher(display, window, launcher);
        }
      }
    }
    for (const interface_under_test& ui : interfaces) report(ui);
    fs::remove_all(work);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cover_grid_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
