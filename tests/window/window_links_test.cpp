// What the player's window does with what leaves the page, end to end: the
// real launcher and window module on an Xvfb display of the test's own, a
// page of the test's own (tests/backends/desktop_backend.cpp), clicks as
// real pointer events, and a fake xdg-open on PATH that records what the
// desktop was handed. The player's own origin is http://127.0.0.1:PORT;
// http://localhost:PORT is the same server under another origin.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "x11_display.h"

namespace tamsel::test {
namespace {

using namespace std::chrono_literals;

const std::string kTitle = "Tamsel Music Player";

// Two links fill the page: the case's own above (y < 400), and one to the
// player's /second.html below, whose load shows that the window still holds
// the player's page. The page asks for /ready once it has loaded.
std::string two_link_page(const std::string& link_attributes, const std::string& script = "") {
  return "<!doctype html><title>links</title>"
         "<style>body{margin:0} a,button{display:block;width:100%;height:400px}</style>"
         "<body>" +
         link_attributes +
         "<a id=second href=\"/second.html\">second</a>"
         "<script>" +
         script + "addEventListener('load', () => fetch('/ready'));</script></body>";
}

class WindowLinksTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    root.add_launcher(/*with_window_module=*/true);
    root.add_backend(test_backend("desktop_backend"));
    root.write_standard_config(port);
    root.add_fake_browser("xdg-open");
    root.add_fake_browser("flatpak");
    page("second.html", "<!doctype html><body>second<script>fetch('/second-shown')</script>");
  }

  void page(const std::string& name, const std::string& html) {
    root.write_file("server/pages/" + name, html);
  }

  std::unique_ptr<launcher_process> start() {
    process_options options;
    options.program = root.launcher();
    options.env["DISPLAY"] = x.display();
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["GDK_BACKEND"] = std::nullopt;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    options.env["PATH"] = root.path_env();
    options.env.merge(home_environment(root.path() + "/home"));
    return std::make_unique<launcher_process>(options);
  }

  bool has_request(const std::string& line) { return root.has_request(line); }
  bool wait_for_request(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    return root.wait_for_request(line, timeout);
  }

  // Starts the launcher on the page and waits until it is shown.
  x11_window open_window(launcher_process& launcher) {
    std::optional<x11_window> window = display.wait_for_window(kTitle, 30s);
    EXPECT_TRUE(window) << "no window; stderr: " << launcher.stderr_text();
    EXPECT_TRUE(wait_for_request("GET /ready")) << launcher.stderr_text();
    return window.value_or(0);
  }

  std::vector<std::string> opened() {
    std::vector<std::string> uris;
    for (const browser_record& record : root.records("xdg-open")) {
      uris.push_back(record.args.size() == 1
                         ? record.args[0]
                         : "(args: " + testing::PrintToString(record.args) + ")");
    }
    return uris;
  }

  xvfb_server x;
  x11_client display{x.display()};
  install_root root;
  uint16_t port = free_port();
  std::string player = "http://127.0.0.1:" + std::to_string(port);
  std::string other_site = "http://localhost:" + std::to_string(port);
};

struct link_case {
  const char* name;
  std::string element;  // the case's link or button, filling the top half
  std::string opened;   // what xdg-open must get; empty: nothing
};

void PrintTo(const link_case& c, std::ostream* os) {
  *os << c.name;
}

class LinkTest : public WindowLinksTest, public testing::WithParamInterface<link_case> {};

std::string placeholders(std::string text, uint16_t port, uint16_t closed_port) {
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"OTHER", "http://localhost:" + std::to_string(port)},
        {"CLOSED", "http://localhost:" + std::to_string(closed_port)}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

// A link that leaves the player is handed to the desktop with exactly its
// URI, and the window keeps the player's page: its second link still works.
// A link to nowhere the desktop should go opens nothing.
TEST_P(LinkTest, LeavesThePlayerOnlyThroughTheDesktop) {
  const link_case& c = GetParam();
  const uint16_t closed_port = free_port();  // nothing listens there
  page("index.html", two_link_page(placeholders(c.element, port, closed_port)));
  auto launcher = start();
  const x11_window window = open_window(*launcher);
  ASSERT_NE(window, 0u);

  ASSERT_TRUE(display.click(window, 600, 200));
  const std::string expected = placeholders(c.opened, port, closed_port);
  if (!expected.empty()) {
    ASSERT_TRUE(root.wait_for_record("xdg-open", 20000)) << launcher->stderr_text();
  }
  ASSERT_TRUE(display.click(window, 600, 600));
  EXPECT_TRUE(wait_for_request("GET /second-shown"))
      << "the window lost the player's page; stderr: " << launcher->stderr_text();
  EXPECT_EQ(opened(),
            expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
  EXPECT_TRUE(root.records("flatpak").empty());
  EXPECT_EQ(launcher->lines().size(), 2u) << "no notice, no fallback";
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    testing::Values(
        link_case{"other_site", "<a href=\"OTHER/away.html?q=a%20b#top\">a</a>",
                  "OTHER/away.html?q=a%20b#top"},
        link_case{"other_site_unreachable", "<a href=\"CLOSED/away.html\">a</a>",
                  "CLOSED/away.html"},
        link_case{"redirect_to_other_site", "<a href=\"/redirect?to=OTHER/redirected.html\">a</a>",
                  "OTHER/redirected.html"},
        link_case{"target_blank_other_site", "<a target=_blank href=\"OTHER/away.html\">a</a>",
                  "OTHER/away.html"},
        link_case{"window_open_other_site",
                  "<button onclick=\"window.open('OTHER/popup.html')\">b</button>",
                  "OTHER/popup.html"},
        link_case{"mailto", "<a href=\"mailto:someone@example.com?subject=Hi\">a</a>",
                  "mailto:someone@example.com?subject=Hi"},
        link_case{"javascript", "<a href=\"javascript:void(0)\">a</a>", ""},
        link_case{"file", "<a href=\"file:///etc/hostname\">a</a>", ""},
        link_case{"unknown_scheme", "<a href=\"tamsel-test:thing\">a</a>", ""},
        link_case{"target_blank_file", "<a target=_blank href=\"file:///etc/hostname\">a</a>", ""}),
    [](const testing::TestParamInfo<link_case>& info) { return info.param.name; });

// The player's own links stay in the window, a new-window request too.
struct same_origin_case {
  const char* name;
  std::string element;
};

void PrintTo(const same_origin_case& c, std::ostream* os) {
  *os << c.name;
}

class SameOriginTest : public WindowLinksTest,
                       public testing::WithParamInterface<same_origin_case> {};

TEST_P(SameOriginTest, StaysInTheWindow) {
  page("index.html", two_link_page(GetParam().element));
  page("third.html", "<!doctype html><body>third<script>fetch('/third-shown')</script>");
  auto launcher = start();
  const x11_window window = open_window(*launcher);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(display.click(window, 600, 200));
  EXPECT_TRUE(wait_for_request("GET /third-shown")) << launcher->stderr_text();
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(display.wait_for_window(kTitle, 0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Links, SameOriginTest,
    testing::Values(same_origin_case{"link", "<a href=\"/third.html\">a</a>"},
                    same_origin_case{"target_blank", "<a target=_blank href=\"/third.html\">a</a>"},
                    same_origin_case{"window_open",
                                     "<button onclick=\"window.open('/third.html')\">b</button>"}),
    [](const testing::TestParamInfo<same_origin_case>& info) { return info.param.name; });

// Notifications: the player's page holds the permission from the start and
// is granted when it asks; a frame of another origin inside it is denied.
// WebKit takes a request only from a user's click, so each asks from a
// button that the test clicks, and reports its answer as a request.
TEST_F(WindowLinksTest, NotificationsAreThePlayersOnly) {
  const std::string ask =
      "<button onclick=\"Notification.requestPermission().then("
      "p => fetch('/WHO-asked?' + p), e => fetch('/WHO-asked?' + e.name))\">ask</button>"
      "<script>fetch('/WHO-initially?' + Notification.permission);"
      "addEventListener('load', () => fetch('/WHO-ready'))</script>";
  auto who = [&](const std::string& name) {
    std::string text = ask;
    for (size_t at; (at = text.find("WHO")) != std::string::npos;) text.replace(at, 3, name);
    return text;
  };
  page("index.html",
       "<!doctype html><style>body{margin:0} button,iframe{display:block;width:100%;"
       "height:400px;border:0}</style><body>" +
           who("page") + "<iframe src=\"" + other_site + "/frame.html\"></iframe>");
  page("frame.html",
       "<!doctype html><style>body{margin:0} button{display:block;width:100%;height:400px}"
       "</style><body>" +
           who("frame"));
  auto launcher = start();
  std::optional<x11_window> window = display.wait_for_window(kTitle, 30s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for_request("GET /page-ready") && wait_for_request("GET /frame-ready"));
  // Each page's two fetches go out on connections of their own, so the
  // second may reach the server first: each line is waited for.
  EXPECT_TRUE(wait_for_request("GET /page-initially?granted", 5s));
  EXPECT_TRUE(wait_for_request("GET /frame-initially?default", 5s));

  ASSERT_TRUE(display.click(*window, 600, 200));
  EXPECT_TRUE(wait_for_request("GET /page-asked?granted")) << launcher->stderr_text();
  // The first click into a frame may only focus it: click until it asks.
  bool clicked = true;
  eventually(
      [&] {
        if (has_request("GET /frame-asked?denied") || has_request("GET /frame-asked?granted")) {
          return true;
        }
        clicked = display.click(*window, 600, 600);
        if (!clicked) return true;
        wait_for_request("GET /frame-asked?denied", 1s);
        return false;
      },
      20s, 0ms);
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(has_request("GET /frame-asked?denied"));
  EXPECT_FALSE(has_request("GET /frame-asked?granted"));
}

// A download lands in the user's download folder (XDG_DOWNLOAD_DIR), under
// a new name when the name is taken, and never over the file that has it.
TEST_F(WindowLinksTest, DownloadsNeverOverwrite) {
  const std::string folder = root.path() + "/home/Music downloads";
  root.write_file("home/config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Music downloads\"\n");
  root.write_file("home/Music downloads/song.flac", "the user's own file\n");
  root.write_file("home/Music downloads/song (1).flac", "another of the user's files\n");
  page("index.html", two_link_page("<a href=\"/attachment/song.flac\">a</a>"));
  auto launcher = start();
  const x11_window window = open_window(*launcher);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(display.click(window, 600, 200));

  const std::string saved = folder + "/song (2).flac";
  auto contents = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  eventually([&] { return contents(saved) == "attachment song.flac\n"; }, 20s, 20ms);
  EXPECT_EQ(contents(saved), "attachment song.flac\n") << launcher->stderr_text();
  EXPECT_EQ(contents(folder + "/song.flac"), "the user's own file\n");
  EXPECT_EQ(contents(folder + "/song (1).flac"), "another of the user's files\n");
  // The page stays: a download is no navigation.
  ASSERT_TRUE(display.click(window, 600, 600));
  EXPECT_TRUE(wait_for_request("GET /second-shown"));
}

}  // namespace
}  // namespace tamsel::test
