// Installing the launcher as a user and as a package does: `cmake --install`
// into a prefix of the test's own (with and without DESTDIR) writes under
// that prefix alone, and the Debian package built by CPack unpacks into a
// tree whose program starts and serves. In both, the program is started
// through bin/tamsel, a link, and must find its install root and backend
// from its real place. No display: the window attempt fails at once and the
// launcher serves on for the (fake) browser.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "command.h"
#include "http_client.h"
#include "launcher_process.h"
#include "startup/console_lines.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuildDir = TAMSEL_BUILD_DIR;
const std::string kSourceDir = TAMSEL_SOURCE_DIR;
const std::string kLibDir = TAMSEL_INSTALL_LIBDIR;  // relative to the prefix, as configured

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file, link and folder below `dir`, as paths relative to it.
std::set<std::string> tree_of(const std::string& dir) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    paths.insert(fs::relative(entry.path(), dir).string());
  }
  return paths;
}

// A home of the test's own for an installed program: XDG folders, a Music
// folder and a fake xdg-open in bin/.
void make_home(const std::string& home) {
  fs::create_directories(home + "/bin");
  fs::create_directories(home + "/Music");
  const std::string opener = home + "/bin/xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
  fs::permissions(opener, fs::perms::owner_all);
}

// Starts `program` (bin/tamsel of an installed tree, whose install root is
// `install_root`) on `port` in `home` (see make_home), with no display, and
// waits until it has fallen back to the browser, serving.
std::unique_ptr<launcher_process> start_installed(const std::string& program,
                                                  const std::string& install_root,
                                                  const std::string& home, uint16_t port) {
  const std::string config = install_root + "/server/config.toml";
  EXPECT_TRUE(fs::exists(config)) << config;
  // The installed settings with the port made the test's own.
  std::string settings = read_text(config);
  settings = std::regex_replace(settings, std::regex("(^|\n)SERVER_PORT *=[^\n]*"),
                                "$1SERVER_PORT = " + std::to_string(port));
  std::ofstream(config) << settings;

  process_options options;
  options.program = program;
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["PATH"] = home + "/bin";
  options.env.merge(home_environment(home));
  auto launcher = std::make_unique<launcher_process>(options);
  EXPECT_TRUE(launcher->wait_for_line_containing(console_lines::kBrowserFallback, 30s))
      << testing::PrintToString(launcher->lines()) << "\n"
      << launcher->stderr_text();
  return launcher;
}

// Starts `program` as above in a new home, and checks that it announces
// itself, falls back, and serves the player's page.
void expect_starts_and_serves(const std::string& program, const std::string& install_root) {
  const uint16_t port = free_port();
  temp_dir home;
  make_home(home.path());
  const std::unique_ptr<launcher_process> launcher =
      start_installed(program, install_root, home.path(), port);
  ASSERT_FALSE(launcher->lines().empty());
  EXPECT_EQ(launcher->lines()[0], console_lines::starting_server("127.0.0.1", port));
  const http_reply page = http_get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Tamsel Music Player</title>"), std::string::npos);
}

// What GET /api/settings says REPLAYGAIN is ("" when it does not answer).
std::string replaygain_setting(uint16_t port) {
  const http_reply reply = http_get(port, "/api/settings");
  std::smatch found;
  static const std::regex value("\"REPLAYGAIN\": *\\{[^}]*\"value\": *\"([a-z]+)\"");
  return std::regex_search(reply.body, found, value) ? found[1].str() : "";
}

struct install_case {
  const char* name;
  bool destdir;
};

void PrintTo(const install_case& c, std::ostream* os) {
  *os << c.name;
}

class InstallTest : public testing::TestWithParam<install_case> {};

TEST_P(InstallTest, WritesOnlyUnderThePrefixAndTheLinkedProgramServes) {
  const install_case& c = GetParam();
  temp_dir scratch;
  // With DESTDIR the prefix is a system-like path that must not be touched;
  // the files land in DESTDIR + prefix.
  const std::string prefix = c.destdir ? "/opt/tamsel-install-test" : scratch.path() + "/prefix";
  const std::string stage = scratch.path() + "/stage";
  const std::string tree = c.destdir ? stage + prefix : prefix;
  auto stage_of = [&](const std::string& installed) {
    return c.destdir ? stage + installed : installed;
  };
  std::map<std::string, std::optional<std::string>> env = {
      {"DESTDIR", c.destdir ? std::optional<std::string>(stage) : std::nullopt}};

  const command_result install =
      run_command({TAMSEL_CMAKE_COMMAND, "--install", kBuildDir, "--prefix", prefix}, env);
  ASSERT_EQ(install.status, 0) << install.output;
  if (c.destdir) {
    EXPECT_FALSE(fs::exists(prefix)) << "written outside DESTDIR";
  }

  // Everything written is below the tree: the scratch folder holds nothing
  // else (but the tree's parent folders), and the install's own list names
  // nothing outside it.
  const std::string top = fs::relative(tree, scratch.path()).string();
  for (const std::string& path : tree_of(scratch.path())) {
    EXPECT_TRUE((top + "/").rfind(path + "/", 0) == 0 || path.rfind(top + "/", 0) == 0) << path;
  }
  // The list names each file as the installed system sees it (without DESTDIR).
  std::istringstream manifest(read_text(kBuildDir + "/install_manifest.txt"));
  int listed = 0;
  for (std::string line; std::getline(manifest, line); ++listed) {
    EXPECT_EQ(line.rfind(prefix + "/", 0), 0u) << line;
    EXPECT_TRUE(fs::exists(fs::symlink_status(stage_of(line)))) << line;
  }
  EXPECT_GT(listed, 10);

  const std::string root = tree + "/" + kLibDir + "/tamsel";
  for (const std::string& file :
       {root + "/launcher/tamsel", root + "/launcher/tamsel-webkitgtk.so", root + "/server/main.so",
        root + "/server/config.toml", tree + "/share/applications/org.tamsel.Player.desktop",
        tree + "/share/metainfo/org.tamsel.Player.metainfo.xml",
        tree + "/share/icons/hicolor/scalable/apps/org.tamsel.Player.svg",
        tree + "/include/tamsel/app.h", tree + "/include/tamsel/app.hpp",
        tree + "/share/pkgconfig/tamsel-backend.pc"}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  // What the build put in build/server/ is all installed, whatever the
  // backend ships.
  for (const auto& entry : fs::recursive_directory_iterator(kBuildDir + "/server")) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), kBuildDir + "/server").string();
    // The build system's own files are no part of the package.
    const std::string extension = entry.path().extension().string();
    if (relative.find("CMakeFiles") != std::string::npos || extension == ".cmake" ||
        extension == ".a" || relative == "Makefile") {
      continue;
    }
    EXPECT_TRUE(fs::exists(root + "/server/" + relative)) << "not installed: server/" << relative;
  }

  const std::string link = tree + "/bin/tamsel";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
  EXPECT_EQ(fs::canonical(link), fs::canonical(root + "/launcher/tamsel"));
  expect_starts_and_serves(link, root);
}

INSTANTIATE_TEST_SUITE_P(Ways, InstallTest,
                         testing::Values(install_case{"prefix", false},
                                         install_case{"destdir", true}),
                         [](const testing::TestParamInfo<install_case>& info) {
                           return info.param.name;
                         });

// The names of RUN_PACKAGES in scripts/packages.sh.
std::vector<std::string> run_packages() {
  const std::string script = read_text(kSourceDir + "/scripts/packages.sh");
  std::vector<std::string> names;
  const std::regex assignment("RUN_PACKAGES=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), assignment);
       it != std::sregex_iterator(); ++it) {
    std::istringstream words(std::regex_replace((*it)[1].str(), std::regex("\\\\\n"), " "));
    for (std::string word; words >> word;) {
      if (word[0] != '$') names.push_back(word);
    }
  }
  return names;
}

// The .deb as `cpack -G DEB` builds it from this build tree: it unpacks into
// /usr, its launcher runs from there, a user's settings outlive an upgrade
// (the package unpacked again over itself), it depends on what the player
// needs at run time, and lintian finds no error in it.
TEST(PackageTest, UnpacksRunsDependsOnWhatThePlayerNeedsAndPassesLintian) {
  temp_dir scratch;
  const command_result pack =
      run_command({TAMSEL_CPACK_COMMAND, "-G", "DEB", "--config", kBuildDir + "/CPackConfig.cmake",
                   "-B", scratch.path() + "/out"},
                  {}, "", 600s);
  ASSERT_EQ(pack.status, 0) << pack.output;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(scratch.path() + "/out")) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << pack.output;

  const command_result unpack = run_command({"dpkg-deb", "-x", deb, scratch.path() + "/root"});
  ASSERT_EQ(unpack.status, 0) << unpack.output;
  for (const std::string& path : tree_of(scratch.path() + "/root")) {
    EXPECT_EQ(path.rfind("usr", 0), 0u) << "outside /usr: " << path;
  }
  const std::string usr = scratch.path() + "/root/usr";
  EXPECT_TRUE(fs::is_regular_file(usr + "/share/applications/org.tamsel.Player.desktop"));
  EXPECT_TRUE(fs::is_regular_file(usr + "/share/doc/tamsel/copyright"));
  ASSERT_TRUE(fs::is_symlink(usr + "/bin/tamsel"));
  const fs::path program = fs::canonical(usr + "/bin/tamsel");
  const std::string install_root = program.parent_path().parent_path().string();
  expect_starts_and_serves(usr + "/bin/tamsel", install_root);

  // An upgrade replaces the package's files, its config.toml among them; a
  // user's change made in the page lives in their own config folder and
  // outlives it.
  {
    temp_dir home;
    make_home(home.path());
    const uint16_t port = free_port();
    std::unique_ptr<launcher_process> launcher =
        start_installed(usr + "/bin/tamsel", install_root, home.path(), port);
    const http_reply saved = http_exchange(
        port,
        "PUT /api/settings HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
        "Content-Length: 23\r\nConnection: close\r\n\r\n{\"REPLAYGAIN\": \"album\"}");
    EXPECT_EQ(saved.status, 200) << saved.raw;
    EXPECT_EQ(replaygain_setting(port), "album");
    launcher->send_signal(SIGTERM);
    EXPECT_TRUE(launcher->wait_exit(20s).has_value());
    launcher.reset();

    const command_result again = run_command({"dpkg-deb", "-x", deb, scratch.path() + "/root"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(read_text(install_root + "/server/config.toml").find("album"), std::string::npos);
    launcher = start_installed(usr + "/bin/tamsel", install_root, home.path(), port);
    EXPECT_EQ(replaygain_setting(port), "album");
    EXPECT_TRUE(fs::is_regular_file(home.path() + "/config/tamsel/settings.toml"));
  }

  const command_result depends = run_command({"dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.output;
  std::set<std::string> depended;
  std::istringstream list(depends.output);
  for (std::string item; std::getline(list, item, ',');) {
    std::istringstream words(item);
    std::string name;
    words >> name;
    depended.insert(name);
  }
  for (const std::string& name : run_packages()) {
    EXPECT_TRUE(depended.count(name)) << name << " is not a dependency: " << depends.output;
  }
  EXPECT_TRUE(depended.count("libwebkit2gtk-4.1-0")) << "dpkg-shlibdeps ran: " << depends.output;

  const command_result lint =
      run_command({"lintian", "--fail-on", "error", "--tag-display-limit", "0", deb}, {}, "", 600s);
  EXPECT_EQ(lint.status, 0) << lint.output;
  // What lintian said, warnings included, for the log.
  std::cout << "lintian " << fs::path(deb).filename().string() << ":\n" << lint.output << "\n";
}

}  // namespace
}  // namespace tamsel::test
