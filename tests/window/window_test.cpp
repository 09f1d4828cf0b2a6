// The launcher's native window, end to end: the real program with the real
// window module, on an Xvfb display of the test's own, read back from the X
// server. What the window looks like before the page paints, how it keeps its
// minimum size, how closing it ends the launcher, and how each failure of the
// window attempt leads to the browser fallback.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "proc_stat.h"
#include "startup/console_lines.h"
#include "subprocess.h"
#include "x11_display.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTitle = "Tamsel Music Player";
const std::string kApplicationId = "org.tamsel.Player";
using console_lines::kBrowserFallback;
using console_lines::kShuttingDown;
using console_lines::kWindowFallbackNotice;
using console_lines::native_window;
constexpr uint32_t kBackground = 0x0c0e14;

std::string announcement(uint16_t port) {
  return console_lines::starting_server("127.0.0.1", port);
}

// The child processes of `parent` whose command name begins with "WebKit":
// the web view's process and WebKit's network process.
std::set<pid_t> webkit_children(pid_t parent) {
  std::set<pid_t> found;
  for (const proc_stat& child : children_of(parent, "WebKit")) found.insert(child.pid);
  return found;
}

// Whether all of `pids` end (gone, or zombies) within `timeout`; those that
// are ours (adopted by the subreaper) are reaped.
bool all_ended_within(const std::set<pid_t>& pids, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        bool all = true;
        for (pid_t pid : pids) {
          wait_child(pid, 0ms);
          all = all && has_ended(pid);
        }
        return all;
      },
      timeout);
}

// An Xvfb display, an install root with the launcher, the window module and
// the test backend, and a launcher started on that display.
class NativeWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // WebKit's processes outlive the launcher as orphans when something goes
    // wrong; adopting them lets the tests see them end and reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    root.add_launcher(/*with_window_module=*/true);
    root.add_backend(test_backend("test_backend"));
    root.write_standard_config(port);
  }

  // The launcher on the test's display, with its own home and data folders
  // and a PATH that finds only the fake browsers.
  std::unique_ptr<launcher_process> start(bool with_display = true) {
    process_options options;
    options.program = root.launcher();
    options.env["DISPLAY"] = with_display ? std::optional<std::string>(x.display()) : std::nullopt;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["GDK_BACKEND"] = std::nullopt;
    options.env["PATH"] = root.path_env();
    options.env.merge(home_environment(root.path() + "/home"));
    return std::make_unique<launcher_process>(options);
  }

  // Waits for the launcher's window; fails the test when it does not come.
  x11_window window_of(launcher_process& launcher) {
    std::optional<x11_window> window = display.wait_for_window(kTitle, 30s);
    EXPECT_TRUE(window) << "no window titled \"" << kTitle
                        << "\"; lines: " << testing::PrintToString(launcher.lines())
                        << "\nstderr: " << launcher.stderr_text();
    return window.value_or(0);
  }

  xvfb_server x;
  x11_client display{x.display()};
  install_root root;
  uint16_t port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
};

TEST_F(NativeWindowTest, OpensTitledAtItsSizeAndIsDarkBeforeThePagePaints) {
  // The page is held back, so what the window shows is all there is before
  // the first paint: it must be the player's colour throughout, never the X
  // server's black nor GTK's light grey theme.
  root.write_standard_config(port, "TEST_ROOT_DELAY_MS = 6000\n");
  auto launcher = start();
  const x11_window window = window_of(*launcher);
  ASSERT_NE(window, 0u);

  std::set<uint32_t> colours;
  for (int round = 0; round < 10; ++round) {
    for (auto [px, py] : {std::pair{5, 5}, {620, 410}, {1230, 810}}) {
      colours.insert(display.pixel(window, px, py));
    }
    std::this_thread::sleep_for(50ms);
  }
  // On a loaded machine the web process may ask for the page only after the
  // window is up; the page is held back from then on.
  EXPECT_TRUE(root.wait_for_request("GET /", 20s));
  ASSERT_FALSE(root.has_request("GET /loaded")) << "the page loaded before the pixels were read";
  EXPECT_EQ(colours, std::set<uint32_t>{kBackground});

  EXPECT_EQ(display.size_of(window), std::make_pair(1240, 820));
  EXPECT_EQ(display.min_size_hint(window), std::make_pair(880, 600));
  // The application id, as the desktop entry's StartupWMClass names it.
  EXPECT_EQ(display.wm_class(window), std::make_pair(kApplicationId, kApplicationId));
  EXPECT_EQ(display.pid_of(window), launcher->pid());

  ASSERT_TRUE(root.wait_for_request("GET /loaded", 20s)) << "the page never finished loading";
  EXPECT_EQ(launcher->lines(), (std::vector<std::string>{announcement(port), native_window()}));
}

struct resize_case {
  const char* name;
  int width, height;                // asked for
  int expect_width, expect_height;  // what the window keeps
};

TEST_F(NativeWindowTest, NeverShrinksBelowItsMinimumSize) {
  // One window, resized in turn; each request is answered before the next.
  // No window manager runs on the test's display, so the request reaches the
  // window as it is and GTK itself holds the minimum; a window manager would
  // refuse it from WM_NORMAL_HINTS, which the test above reads.
  const resize_case cases[] = {
      {"smaller_both_ways", 500, 400, 880, 600},   {"narrower_only", 700, 900, 880, 900},
      {"lower_only", 1000, 300, 1000, 600},        {"larger", 1300, 900, 1300, 900},
      {"exactly_the_minimum", 880, 600, 880, 600},
  };
  auto launcher = start();
  const x11_window window = window_of(*launcher);
  ASSERT_NE(window, 0u);
  for (const resize_case& c : cases) {
    display.request_size(window, c.width, c.height);
    EXPECT_EQ(display.settled_size(window, 500ms, 10s),
              std::make_pair(c.expect_width, c.expect_height))
        << c.name;
  }
}

// The ways an open window ends the launcher: closed by the user, the normal
// end, with status 0; or Ctrl-C, which nothing handles while the window is
// open, so the signal ends the process. Either way nothing is printed after
// the native-window line and WebKit's processes end with the launcher.
struct window_end {
  const char* name;
  bool close_window;  // else Ctrl-C
  int status;
};

void PrintTo(const window_end& c, std::ostream* os) {
  *os << c.name;
}

class WindowEndTest : public NativeWindowTest, public testing::WithParamInterface<window_end> {};

TEST_P(WindowEndTest, EndsTheLauncherQuietlyWithNoWebKitProcessLeft) {
  const window_end& c = GetParam();
  root.add_fake_browser("flatpak");
  root.add_fake_browser("xdg-open");
  auto launcher = start();
  const x11_window window = window_of(*launcher);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(root.wait_for_request("GET /loaded", 20s)) << launcher->stderr_text();
  EXPECT_TRUE(root.has_request("GET /"));
  const std::set<pid_t> webkit = webkit_children(launcher->pid());
  EXPECT_FALSE(webkit.empty()) << "the web view runs in WebKit's own processes";

  if (c.close_window) {
    ASSERT_TRUE(display.send_delete_window(window));
  } else {
    launcher->send_signal(SIGINT);
  }
  ASSERT_EQ(launcher->wait_exit(20s), c.status) << launcher->stderr_text();
  EXPECT_EQ(launcher->lines(), (std::vector<std::string>{announcement(port), native_window()}));
  // No GTK or GLib warning, no sanitizer report, no crash report at exit.
  EXPECT_EQ(launcher->stderr_text(), "");
  EXPECT_TRUE(display.wait_until_gone(window, 5s));
  EXPECT_TRUE(all_ended_within(webkit, 5s)) << "a WebKit process outlived the launcher";
  EXPECT_TRUE(root.records("flatpak").empty() && root.records("xdg-open").empty())
      << "no browser after a window";

  // WebKit keeps the player's data where releases before the reverse-DNS id
  // kept it, and nothing under the id.
  EXPECT_TRUE(fs::is_directory(root.path() + "/home/data/tamsel"));
  EXPECT_TRUE(fs::is_directory(root.path() + "/home/cache/tamsel"));
  EXPECT_FALSE(fs::exists(root.path() + "/home/data/" + kApplicationId));
  EXPECT_FALSE(fs::exists(root.path() + "/home/cache/" + kApplicationId));
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowEndTest,
                         testing::Values(window_end{"closed_by_the_user", true, 0},
                                         window_end{"ctrl_c", false, 128 + SIGINT}),
                         [](const testing::TestParamInfo<window_end>& info) {
                           return info.param.name;
                         });

// The audio formats of a music library, as the player's <audio> element asks
// for them; WebKit answers from the GStreamer decoders it finds installed.
TEST_F(NativeWindowTest, TheWebViewCanPlayTheLibrarysAudioFormats) {
  const std::pair<const char*, const char*> formats[] = {
      {"mp3", "audio/mpeg"},
      {"aac", "audio/mp4; codecs=\"mp4a.40.2\""},
      {"vorbis", "audio/ogg; codecs=\"vorbis\""},
      {"opus", "audio/ogg; codecs=\"opus\""},
      {"flac", "audio/flac"},
  };
  std::string table = "[TEST_MEDIA_TYPES]\n";
  for (const auto& [name, type] : formats) table += std::string(name) + " = '" + type + "'\n";
  root.write_standard_config(port, table);
  auto launcher = start();
  ASSERT_TRUE(root.wait_for_request("GET /loaded", 30s)) << launcher->stderr_text();

  const std::vector<std::string> seen = root.requests();
  for (const auto& [name, type] : formats) {
    const std::string prefix = std::string("GET /can-play/") + name + "/";
    std::string answer = "(not asked)";
    for (const auto& line : seen) {
      if (line.rfind(prefix, 0) == 0) answer = line.substr(prefix.size());
    }
    EXPECT_TRUE(answer == "probably" || answer == "maybe") << type << ": " << answer;
  }
}

TEST_F(NativeWindowTest, WhenTheWebViewsProcessDiesTheBrowserTakesOver) {
  root.add_fake_browser("flatpak");
  auto launcher = start();
  const x11_window window = window_of(*launcher);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(root.wait_for_request("GET /loaded", 20s)) << launcher->stderr_text();

  // The web view's process is the child that is not the network process.
  pid_t web_process = -1;
  for (pid_t pid : webkit_children(launcher->pid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm.rfind("WebKitWebProces", 0) == 0) web_process = pid;
  }
  ASSERT_GT(web_process, 0);
  ASSERT_EQ(::kill(web_process, SIGKILL), 0);

  ASSERT_TRUE(launcher->wait_for_lines(4, 20s)) << launcher->stderr_text();
  const std::vector<std::string> lines = launcher->lines();
  EXPECT_EQ(lines[0], announcement(port));
  EXPECT_EQ(lines[1], native_window());
  EXPECT_EQ(lines[2], console_lines::window_fallback_notice("the web view's process crashed"));
  EXPECT_EQ(lines[3], kBrowserFallback);
  ASSERT_TRUE(root.wait_for_record("flatpak", 10000));
  EXPECT_EQ(root.records("flatpak")[0].args.back(), url);
  EXPECT_TRUE(display.wait_until_gone(window, 5s)) << "the failed window stays on screen";

  // Fallback mode serves on and ends at Ctrl-C as usual, WebKit's other
  // processes with it.
  EXPECT_EQ(http_get(port, "/").status, 200);
  const std::set<pid_t> webkit = webkit_children(launcher->pid());
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(20s), 0);
  EXPECT_EQ(launcher->lines().back(), kShuttingDown);
  EXPECT_EQ(launcher->stderr_text(), "");
  EXPECT_TRUE(all_ended_within(webkit, 5s)) << "a WebKit process outlived the launcher";
}

// Failures of the window attempt before any window exists: the notice says
// why, the browser opens the URL, and no window appears.
struct attempt_failure {
  const char* name;
  bool remove_module;
  bool with_display;
  std::vector<const char*> message_pieces;
};

void PrintTo(const attempt_failure& c, std::ostream* os) {
  *os << c.name;
}

class WindowAttemptFailureTest : public NativeWindowTest,
                                 public testing::WithParamInterface<attempt_failure> {};

TEST_P(WindowAttemptFailureTest, NoticeThenBrowserFallback) {
  const attempt_failure& c = GetParam();
  if (c.remove_module) fs::remove(root.path() + "/launcher/tamsel-webkitgtk.so");
  root.add_fake_browser("xdg-open");
  auto launcher = start(c.with_display);

  ASSERT_TRUE(launcher->wait_for_lines(3, 20s)) << launcher->stderr_text();
  const std::vector<std::string> lines = launcher->lines();
  EXPECT_EQ(lines[0], announcement(port));
  ASSERT_EQ(lines[1].rfind(kWindowFallbackNotice, 0), 0u) << lines[1];
  for (const char* piece : c.message_pieces) {
    EXPECT_NE(lines[1].find(piece), std::string::npos) << lines[1] << "\nlacks: " << piece;
  }
  EXPECT_EQ(lines[2], kBrowserFallback);
  ASSERT_TRUE(root.wait_for_record("xdg-open", 10000));
  EXPECT_EQ(root.records("xdg-open")[0].args, std::vector<std::string>{url});
  EXPECT_FALSE(display.wait_for_window(kTitle, 0ms));
  if (c.remove_module) {
    // Without the module nothing of GTK or WebKit is in the process: the
    // program itself links neither.
    std::ifstream maps("/proc/" + std::to_string(launcher->pid()) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      EXPECT_EQ(line.find("libgtk-3"), std::string::npos) << line;
      EXPECT_EQ(line.find("libwebkit2gtk"), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowAttemptFailureTest,
    testing::Values(attempt_failure{"module_missing_with_a_display",
                                    true,
                                    true,
                                    {"tamsel-webkitgtk.so: cannot open shared object file"}},
                    attempt_failure{
                        "no_display",
                        false,
                        false,
                        {"cannot open a display", "Wayland (WAYLAND_DISPLAY is not set)",
                         "X11 (DISPLAY is not set)"}}),
    [](const testing::TestParamInfo<attempt_failure>& info) { return info.param.name; });

}  // namespace
}  // namespace tamsel::test
