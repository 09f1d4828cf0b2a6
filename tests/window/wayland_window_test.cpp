// The window's main path on Wayland: the real launcher under a headless
// weston of the test's own, with WAYLAND_DISPLAY set and DISPLAY unset. The
// native-window line, the web view's requests, and a killed web process
// leading to the notice and the browser fallback, as under X.
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "weston_display.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWindowLine = "Opening native desktop window (WebKitGTK)...";

// The launcher's child named WebKitWebProcess (the web view's own process).
pid_t web_process_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' &&
        stat.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) == 0) {
      return std::stoi(name);
    }
  }
  return -1;
}

class WaylandWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    root.add_launcher(/*with_window_module=*/true);
    root.add_backend(test_backend("test_backend"));
    root.write_standard_config(port);
    root.add_fake_browser("flatpak");
    for (const char* dir : {"data", "cache", "config"}) {
      fs::create_directories(root.path() + "/home/" + dir);
    }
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
    options.env["HOME"] = root.path() + "/home";
    options.env["XDG_DATA_HOME"] = root.path() + "/home/data";
    options.env["XDG_CACHE_HOME"] = root.path() + "/home/cache";
    options.env["XDG_CONFIG_HOME"] = root.path() + "/home/config";
    return std::make_unique<launcher_process>(options);
  }

  bool wait_for_request(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::ifstream in(root.server_dir() + "/requests.log");
      for (std::string l; std::getline(in, l);) {
        if (l == line) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string announcement() {
    return "Starting Tamsel Core server on http://127.0.0.1:" + std::to_string(port) + " ...";
  }

  weston_server compositor;
  install_root root;
  uint16_t port = free_port();
};

TEST_F(WaylandWindowTest, OpensAndLoadsThePlayer) {
  auto launcher = start();
  ASSERT_TRUE(wait_for_request("GET /loaded", 30s)) << launcher->stderr_text();
  EXPECT_TRUE(wait_for_request("GET /", 0ms));
  EXPECT_EQ(launcher->lines(), (std::vector<std::string>{announcement(), kWindowLine}));
  EXPECT_TRUE(root.records("flatpak").empty()) << "no browser after a window";
  // Nothing handles Ctrl-C while the window is open.
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(20s), 128 + SIGINT);
}

TEST_F(WaylandWindowTest, WhenTheWebViewsProcessDiesTheBrowserTakesOver) {
  auto launcher = start();
  ASSERT_TRUE(wait_for_request("GET /loaded", 30s)) << launcher->stderr_text();
  const pid_t web_process = web_process_of(launcher->pid());
  ASSERT_GT(web_process, 0);
  ASSERT_EQ(::kill(web_process, SIGKILL), 0);

  ASSERT_TRUE(launcher->wait_for_lines(4, 20s)) << launcher->stderr_text();
  const std::vector<std::string> lines = launcher->lines();
  EXPECT_EQ(lines[0], announcement());
  EXPECT_EQ(lines[1], kWindowLine);
  EXPECT_EQ(lines[2],
            "[Desktop Notice] Native WebKit window fallback: "
            "the web view's process crashed");
  EXPECT_EQ(lines[3], "Opening standalone app window via system browser...");
  ASSERT_TRUE(root.wait_for_record("flatpak", 10000));
  EXPECT_EQ(root.records("flatpak")[0].args.back(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(http_get(port, "/").status, 200);
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(20s), 0);
  EXPECT_EQ(launcher->lines().back(), "Shutting down Tamsel.");
}

}  // namespace
}  // namespace tamsel::test
