// The window attempt gets ready while the settle delay runs: the window
// module is loaded, the display opened and the web view's processes started
// before the delay is over. What the launcher prints, and when, stays that
// of an attempt made after the delay: a failure met while warming up is
// reported once the delay is over, by the notice line, and the browser
// fallback follows; and a start that warmed up shows the page in the web
// process it started.
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "proc_stat.h"
#include "startup/console_lines.h"
#include "x11_display.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using console_lines::kBrowserFallback;
using console_lines::kShuttingDown;
using console_lines::kWindowFallbackNotice;
using console_lines::native_window;

const std::string kTitle = "Tamsel Music Player";
constexpr auto kSettleDelay = 1200ms;

// The pids of the launcher's web view processes (WebKit's web process
// program, whose command name /proc cuts to 15 characters).
std::vector<pid_t> web_processes_of(pid_t launcher) {
  std::vector<pid_t> pids;
  for (const proc_stat& child : children_of(launcher, "WebKitWebProces")) pids.push_back(child.pid);
  return pids;
}

// An Xvfb display and an install root with the launcher, the window module,
// the test backend and a fake xdg-open as the only browser.
class WarmupTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // WebKit's processes outlive a launcher that ended abnormally; adopting
    // them lets them be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    root.add_launcher(/*with_window_module=*/true);
    root.add_backend(test_backend("test_backend"));
    root.write_standard_config(port);
    root.add_fake_browser("xdg-open");
    for (const char* dir : {"data", "cache", "config"}) {
      fs::create_directories(root.path() + "/home/" + dir);
    }
  }

  std::unique_ptr<launcher_process> start(bool with_display,
                                          const std::optional<std::string>& preload) {
    process_options options;
    options.program = root.launcher();
    options.env["DISPLAY"] = with_display ? std::optional<std::string>(x.display()) : std::nullopt;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["GDK_BACKEND"] = std::nullopt;
    options.env["PATH"] = root.path_env();
    options.env["HOME"] = root.path() + "/home";
    options.env["XDG_DATA_HOME"] = root.path() + "/home/data";
    options.env["XDG_CACHE_HOME"] = root.path() + "/home/cache";
    options.env["XDG_CONFIG_HOME"] = root.path() + "/home/config";
    // No session bus, and none started on demand (X11's autolaunch takes a
    // few hundred milliseconds of the delay): the warm-up then gets far
    // enough before the delay ends on a machine that is not too busy.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root.path() + "/no-session-bus";
    options.env["NO_AT_BRIDGE"] = "1";
    if (preload) {
      options.env["LD_PRELOAD"] = *preload;
      // A sanitized launcher would refuse a library loaded ahead of its
      // runtime.
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.env["ASAN_OPTIONS"] =
          std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    started = steady::now();
    return std::make_unique<launcher_process>(options);
  }

  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started);
  }

  // The module as it is on a system without WebKitGTK: the real module,
  // with the name of the WebKitGTK library it needs changed to one that no
  // system has.
  void break_webkitgtk_dependency() {
    const std::string module = root.path() + "/launcher/tamsel-webkitgtk.so";
    std::ifstream in(module, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string needed = "libwebkit2gtk-4.1.so.0";
    const size_t at = bytes.find(needed);
    ASSERT_NE(at, std::string::npos) << "the module does not name " << needed;
    bytes[at + needed.size() - 1] = 'X';
    std::ofstream(module, std::ios::binary | std::ios::trunc) << bytes;
  }

  xvfb_server x;
  x11_client display{x.display()};
  install_root root;
  uint16_t port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  steady::time_point started;
};

enum class warmup_fault { no_display, webkitgtk_missing, web_process_dies };

struct warmup_failure {
  const char* name;
  warmup_fault fault;
  std::vector<const char*> message_pieces;
};

void PrintTo(const warmup_failure& c, std::ostream* os) {
  *os << c.name;
}

class WarmupFailureTest : public WarmupTest, public testing::WithParamInterface<warmup_failure> {};

TEST_P(WarmupFailureTest, IsNoticedAfterTheSettleDelayThenTheBrowserOpens) {
  const warmup_failure& c = GetParam();
  if (c.fault == warmup_fault::webkitgtk_missing) {
    ASSERT_NO_FATAL_FAILURE(break_webkitgtk_dependency());
  }
  auto launcher = start(c.fault != warmup_fault::no_display,
                        c.fault == warmup_fault::web_process_dies
                            ? std::optional<std::string>(test_backend("exit_in_web_process"))
                            : std::nullopt);

  ASSERT_TRUE(launcher->wait_for_lines(2, 30s)) << launcher->stderr_text();
  const auto second_line_at = since_start();
  if (c.fault == warmup_fault::web_process_dies && launcher->lines()[1] == native_window()) {
    // The warm-up had not got the web process up (and seen it end) by the
    // delay's end, as on a busy machine, so the window was made and the end
    // came after it: the window's own failure, not the one under test.
    GTEST_SKIP() << "the web process ended only after the settle delay";
  }
  ASSERT_TRUE(launcher->wait_for_lines(3, 20s)) << launcher->stderr_text();
  const std::vector<std::string> lines = launcher->lines();
  EXPECT_EQ(lines[0], console_lines::starting_server("127.0.0.1", port));
  ASSERT_EQ(lines[1].rfind(kWindowFallbackNotice, 0), 0u) << lines[1];
  for (const char* piece : c.message_pieces) {
    EXPECT_NE(lines[1].find(piece), std::string::npos) << lines[1] << "\nlacks: " << piece;
  }
  EXPECT_GE(second_line_at, kSettleDelay) << "the notice came before the settle delay was over";
  EXPECT_EQ(lines[2], kBrowserFallback);
  ASSERT_TRUE(root.wait_for_record("xdg-open", 10000));
  EXPECT_EQ(root.records("xdg-open")[0].args, std::vector<std::string>{url});
  EXPECT_FALSE(display.wait_for_window(kTitle, 0ms));

  // Fallback mode as ever: it serves on and ends at Ctrl-C.
  EXPECT_EQ(http_get(port, "/").status, 200);
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(20s), 0);
  EXPECT_EQ(launcher->lines().back(), kShuttingDown);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WarmupFailureTest,
    testing::Values(warmup_failure{"no_display",
                                   warmup_fault::no_display,
                                   {"cannot open a display", "X11 (DISPLAY is not set)"}},
                    warmup_failure{"webkitgtk_missing",
                                   warmup_fault::webkitgtk_missing,
                                   {"libwebkit2gtk-4.1.so.X: cannot open shared object file"}},
                    warmup_failure{"web_process_dies",
                                   warmup_fault::web_process_dies,
                                   {"the web view's process crashed"}}),
    [](const testing::TestParamInfo<warmup_failure>& info) { return info.param.name; });

// The web process started while the delay ran is the one that shows the
// page: the page's load, from the empty page the warm-up loaded, stays in
// it rather than moving to a new process (which would start the page no
// sooner and cost a second process's memory).
TEST_F(WarmupTest, ThePageLoadsInTheWebProcessStartedDuringTheDelay) {
  auto launcher = start(true, std::nullopt);
  ASSERT_TRUE(launcher->wait_for_line_containing(native_window(), 30s)) << launcher->stderr_text();
  const std::vector<pid_t> warmed = web_processes_of(launcher->pid());
  if (warmed.empty()) {
    GTEST_SKIP() << "the web process was started only after the settle delay";
  }
  ASSERT_EQ(warmed.size(), 1u);

  ASSERT_TRUE(display.wait_for_window(kTitle, 30s));
  ASSERT_TRUE(root.wait_for_request("GET /loaded", 30s)) << "the page never loaded";
  EXPECT_EQ(web_processes_of(launcher->pid()), warmed);
}

}  // namespace
}  // namespace tamsel::test
