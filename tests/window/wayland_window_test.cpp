// The window's main path on Wayland: the real launcher under a headless
// weston of the test's own, with WAYLAND_DISPLAY set and DISPLAY unset. The
// native-window line, the web view's requests, and a killed web process
// leading to the notice and the browser fallback, as under X.
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <vector>

#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "proc_stat.h"
#include "startup/console_lines.h"
#include "weston_display.h"

namespace tamsel::test {
namespace {

using namespace std::chrono_literals;

using console_lines::native_window;

// The launcher's child named WebKitWebProcess (the web view's own process).
pid_t web_process_of(pid_t parent) {
  const std::vector<proc_stat> found = children_of(parent, "WebKitWebProces");
  return found.empty() ? -1 : found.front().pid;
}

class WaylandWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    root.add_launcher(/*with_window_module=*/true);
    root.add_backend(test_backend("test_backend"));
    root.write_standard_config(port);
    root.add_fake_browser("flatpak");
  }

  std::unique_ptr<launcher_process> start() {
    process_options options;
    options.program = root.launcher();
    options.env["WAYLAND_DISPLAY"] = compositor.socket();
    options.env["XDG_RUNTIME_DIR"] = compositor.runtime_dir();
    options.env["DISPLAY"] = std::nullopt;
    options.env["GDK_BACKEND"] = std::nullopt;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    options.env["PATH"] = root.path_env();
    options.env.merge(home_environment(root.path() + "/home"));
    return std::make_unique<launcher_process>(options);
  }

  std::string announcement() { return console_lines::starting_server("127.0.0.1", port); }

  weston_server compositor;
  install_root root;
  uint16_t port = free_port();
};

TEST_F(WaylandWindowTest, OpensAndLoadsThePlayer) {
  auto launcher = start();
  ASSERT_TRUE(root.wait_for_request("GET /loaded", 30s)) << launcher->stderr_text();
  EXPECT_TRUE(root.wait_for_request("GET /", 0ms));
  EXPECT_EQ(launcher->lines(), (std::vector<std::string>{announcement(), native_window()}));
  EXPECT_TRUE(root.records("flatpak").empty()) << "no browser after a window";
  // Nothing handles Ctrl-C while the window is open.
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(20s), 128 + SIGINT);
}

TEST_F(WaylandWindowTest, WhenTheWebViewsProcessDiesTheBrowserTakesOver) {
  auto launcher = start();
  ASSERT_TRUE(root.wait_for_request("GET /loaded", 30s)) << launcher->stderr_text();
  const pid_t web_process = web_process_of(launcher->pid());
  ASSERT_GT(web_process, 0);
  ASSERT_EQ(::kill(web_process, SIGKILL), 0);

  ASSERT_TRUE(launcher->wait_for_lines(4, 20s)) << launcher->stderr_text();
  const std::vector<std::string> lines = launcher->lines();
  EXPECT_EQ(lines[0], announcement());
  EXPECT_EQ(lines[1], native_window());
  EXPECT_EQ(lines[2], console_lines::window_fallback_notice("the web view's process crashed"));
  EXPECT_EQ(lines[3], console_lines::kBrowserFallback);
  ASSERT_TRUE(root.wait_for_record("flatpak", 10000));
  EXPECT_EQ(root.records("flatpak")[0].args.back(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(http_get(port, "/").status, 200);
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(20s), 0);
  EXPECT_EQ(launcher->lines().back(), console_lines::kShuttingDown);
}

}  // namespace
}  // namespace tamsel::test
