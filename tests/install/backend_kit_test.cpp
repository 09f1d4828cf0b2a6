// The backend guide's own example, built as the guide says and run by the
// launcher, so the guide cannot drift from the kit: once in this source
// tree (-I include), once against the kit that `cmake --install` puts in a
// prefix (pkg-config --cflags tamsel-backend).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "command.h"
#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "startup/console_lines.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string backend_guide() {
  std::ifstream in(TAMSEL_SOURCE_DIR "/docs/backend-guide.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of the first fenced block after `marker` and before `end`.
std::vector<std::string> fenced_after(const std::string& text, const std::string& marker,
                                      const std::string& end) {
  const size_t start = text.find(marker);
  const size_t stop = text.find(end, start);
  if (start == std::string::npos || stop == std::string::npos) return {};
  std::istringstream section(text.substr(start, stop - start));
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(section, line);) {
    if (line.rfind("```", 0) == 0) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// Starts the launcher on `main_so` with no display and checks that it serves
// the example's page.
void expect_launcher_serves(const std::string& main_so) {
  install_root root;
  root.add_launcher();
  root.add_backend(main_so);
  const uint16_t port = free_port();
  root.write_standard_config(port);
  root.add_fake_browser("xdg-open");
  process_options options;
  options.program = root.launcher();
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["PATH"] = root.path_env();
  launcher_process launcher(options);
  ASSERT_TRUE(launcher.wait_for_line_containing(console_lines::kBrowserFallback, 20s))
      << launcher.stderr_text();
  const http_reply page = http_get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>Tamsel Music Player</title>");
}

class BackendKitTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string text = backend_guide();
    const std::vector<std::string> source =
        fenced_after(text, "<!-- backend-example", "<!-- /backend-example -->");
    commands = fenced_after(text, "<!-- backend-build -->", "<!-- /backend-build -->");
    ASSERT_FALSE(source.empty())
        << "docs/backend-guide.md has no backend example between its markers";
    ASSERT_EQ(commands.size(), 2u)
        << "docs/backend-guide.md's build commands: in the tree, with pkg-config";
    std::ofstream out(work.path() + "/main.cpp");
    for (const std::string& line : source) out << line << "\n";
  }

  // Runs a guide's command as a user would type it, in the folder of main.cpp.
  void build(const std::string& command,
             const std::map<std::string, std::optional<std::string>>& env = {}) {
    const command_result result = run_command({"sh", "-c", command}, env, work.path());
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    const command_result symbols =
        run_command({"nm", "-D", "--defined-only", work.path() + "/main.so"});
    // A data symbol, read-only (R) or relocated read-only (D).
    EXPECT_TRUE(symbols.output.find(" R app\n") != std::string::npos ||
                symbols.output.find(" D app\n") != std::string::npos)
        << "main.so does not export app:\n"
        << symbols.output;
  }

  temp_dir work;
  std::vector<std::string> commands;
};

TEST_F(BackendKitTest, TheGuidesExampleBuildsInTheSourceTree) {
  ASSERT_NE(commands[0].find("-I include"), std::string::npos) << commands[0];
  fs::create_directory_symlink(TAMSEL_SOURCE_DIR "/include", work.path() + "/include");
  build(commands[0]);
  expect_launcher_serves(work.path() + "/main.so");
}

TEST_F(BackendKitTest, TheGuidesExampleBuildsAgainstTheInstalledKit) {
  ASSERT_NE(commands[1].find("pkg-config --cflags tamsel-backend"), std::string::npos)
      << commands[1];
  temp_dir prefix;
  const command_result install =
      run_command({TAMSEL_CMAKE_COMMAND, "--install", TAMSEL_BUILD_DIR, "--prefix", prefix.path()},
                  {{"DESTDIR", std::nullopt}});
  ASSERT_EQ(install.status, 0) << install.output;
  build(commands[1], {{"PKG_CONFIG_PATH", prefix.path() + "/share/pkgconfig"},
                      {"PKG_CONFIG_LIBDIR", std::nullopt}});
  expect_launcher_serves(work.path() + "/main.so");
}

}  // namespace
}  // namespace tamsel::test
