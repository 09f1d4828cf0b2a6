// Finding and loading the backend: the settings file and the application, on
// good and broken packages.
#include "startup/package.h"
#include "startup/settings.h"

#include <gtest/gtest.h>

#include "install_root.h"

namespace tamsel {
namespace {

// One config.toml scenario with what load_backend_settings must do with it.
struct settings_case {
  const char* name;
  const char* text;   // nullptr: no config.toml at all
  // The error is matched as a substring, so each case names only the part that tells its fault
  // apart.
  const char* error;  // nullptr: loads; else a part of the error line
};
// Test names show the case's name, not its bytes.
void PrintTo(const settings_case& c, std::ostream* os) {
  *os << c.name;
}

class SettingsTest : public testing::TestWithParam<settings_case> {};

TEST_P(SettingsTest, ReadsOrNamesTheFault) {
  const settings_case& c = GetParam();
  test::install_root root;
  // With no text the file is never written, which gives the missing-file case.
  if (c.text != nullptr) root.write_config(c.text);
  const std::string file = root.server_dir() + "/config.toml";

  backend_settings settings;
  std::string err;
  const bool loaded = load_backend_settings(file, &settings, &err);
  if (c.error == nullptr) {
    EXPECT_TRUE(loaded) << err;
    // Both loading cases give these values, so one check serves them all; own_keys_kept shows that
    // an extra table beside the two keys does not stop the load.
    EXPECT_EQ(settings.server_host, "0.0.0.0");
    EXPECT_EQ(settings.server_port, 8080);
  } else {
    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // Every failure, missing file included, has to name the path it read.
    EXPECT_NE(err.find(file), std::string::npos) << "the line names the file: " << err;
    // The message must fit on one line, so no text may carry a line break.
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
  }
}

// The ports cover the valid range 1 to 65535 from both ends; port_huge, the largest 64-bit
// integer, is still reported as out of range and not as a failed parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    testing::Values(
        settings_case{"good", "SERVER_HOST = \"0.0.0.0\"\nSERVER_PORT = 8080\n", nullptr},
        settings_case{"own_keys_kept",
                      "SERVER_HOST = \"0.0.0.0\"\nSERVER_PORT = 8080\n[library]\n"
                      "path = \"/music\"\n",
                      nullptr},
        settings_case{"missing_file", nullptr, "missing"},
        settings_case{"not_toml", "SERVER_HOST = \nSERVER_PORT = 8080\n", "not valid TOML"},
        settings_case{"binary",
                      "\x7f"
                      "ELF\x01\x02",
                      "not valid TOML"},
        settings_case{"no_host", "SERVER_PORT = 8080\n", "SERVER_HOST: missing"},
        settings_case{"no_port", "SERVER_HOST = \"x\"\n", "SERVER_PORT: missing"},
        settings_case{"host_not_string", "SERVER_HOST = 1\nSERVER_PORT = 8080\n",
                      "SERVER_HOST: must be a string"},
        settings_case{"port_string", "SERVER_HOST = \"x\"\nSERVER_PORT = \"8080\"\n",
                      "SERVER_PORT: must be an integer"},
        settings_case{"port_float", "SERVER_HOST = \"x\"\nSERVER_PORT = 8080.5\n",
                      "SERVER_PORT: must be an integer"},
        settings_case{"port_zero", "SERVER_HOST = \"x\"\nSERVER_PORT = 0\n", "not 0"},
        settings_case{"port_negative", "SERVER_HOST = \"x\"\nSERVER_PORT = -1\n", "not -1"},
        settings_case{"port_too_big", "SERVER_HOST = \"x\"\nSERVER_PORT = 65536\n", "not 65536"},
        settings_case{"port_huge", "SERVER_HOST = \"x\"\nSERVER_PORT = 9223372036854775807\n",
                      "from 1 to 65535"}),
    [](const testing::TestParamInfo<settings_case>& info) { return info.param.name; });

TEST(InstallRoot, IsTheProgramsRealDirectoryParent) {
  test::install_root root;
  root.add_launcher();
  std::string found, err;
  // The found root is compared with realpath of the fixture's root, so any links in the temporary
  // path must be resolved in the result.
  ASSERT_TRUE(install_root_of(root.launcher(), &found, &err)) << err;
  char real[4096];
  ASSERT_NE(::realpath(root.path().c_str(), real), nullptr);
  EXPECT_EQ(found, real);

  // A link elsewhere to the program still yields the real root.
  const std::string link = root.path() + "/bin/tamsel";
  // The link sits under the root's bin directory and points at the launcher; resolving it must
  // give the same real root.
  ASSERT_EQ(::symlink(root.launcher().c_str(), link.c_str()), 0);
  ASSERT_TRUE(install_root_of(link, &found, &err)) << err;
  EXPECT_EQ(found, real);
}

TEST(SearchPath, PutsTheInstallRootFirstAndFindsTheFirstPackage) {
  using places = std::vector<std::string>;
  // Run from anywhere else, the system place follows the install root; run
  // from the system place itself, it is searched once.
  EXPECT_EQ(backend_search_path("/opt/tamsel", "/usr/lib/tamsel"),
            (places{"/opt/tamsel", "/usr/lib/tamsel"}));
  // When both places are the same it is listed once, not twice.
  EXPECT_EQ(backend_search_path("/usr/lib/tamsel", "/usr/lib/tamsel"), places{"/usr/lib/tamsel"});
  // The place the build fixed is where the launcher looks by default.
  EXPECT_EQ(system_backend_dir().front(), '/') << system_backend_dir();
  // The one-argument form uses system_backend_dir as the second place.
  EXPECT_EQ(backend_search_path("/opt/tamsel"),
            (places{"/opt/tamsel", std::string(system_backend_dir())}));
  EXPECT_EQ(backend_search_path(std::string(system_backend_dir())),
            places{std::string(system_backend_dir())});

  test::install_root first, second;
  std::string dir, err;
  // Both roots hold a package, so this checks that the search stops at the first and returns its
  // server directory.
  ASSERT_TRUE(find_backend_package({first.path(), second.path()}, &dir, &err)) << err;
  EXPECT_EQ(dir, first.path() + "/server");

  // A place that does not exist fails, and the message names the package and the place searched.
  EXPECT_FALSE(find_backend_package({first.path() + "/nowhere"}, &dir, &err));
  EXPECT_NE(err.find("no backend package 'server' in " + first.path() + "/nowhere"),
            std::string::npos)
      << err;
}

struct app_case {
  const char* name;
  // The name "none" installs no backend at all, giving the missing main.so case.
  const char* backend;  // test backend name, or nullptr for a text file posing as main.so
  // Appended to the standard config; the test backend reads TEST_OPEN to fail or throw while
  // opening.
  const char* config_extra;
  const char* error;  // nullptr: loads
};
// Test names show the case's name, not its bytes.
void PrintTo(const app_case& c, std::ostream* os) {
  *os << c.name;
}

class AppLoadTest : public testing::TestWithParam<app_case> {};

TEST_P(AppLoadTest, LoadsOrNamesTheFault) {
  const app_case& c = GetParam();
  test::install_root root;
  root.write_standard_config(8080, c.config_extra);
  if (c.backend != nullptr) {
    if (std::string(c.backend) != "none") root.add_backend(test::test_backend(c.backend));
  } else {
    root.write_file("server/main.so", "this is not a shared object\n");
  }

  // Zero-filled first, then struct_size set to the real size of the struct.
  tamsel_host host{};
  host.struct_size = sizeof host;
  const std::string dir = root.server_dir();
  // Points into dir's storage, so dir must outlive the load call below.
  host.package_dir = tamsel_str{dir.data(), dir.size()};
  loaded_app app;
  std::string err;
  const bool loaded = load_backend_app(dir, &host, &app, &err);
  if (c.error == nullptr) {
    EXPECT_TRUE(loaded) << err;
    // A successful load must hand back a non-null app.
    EXPECT_NE(app.app, nullptr);
  } else {
    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
  }
}

// Each failing case names its fault: no file, a file that will not load, no exported app, an
// unknown ABI, and an open call that reports failure or throws.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppLoadTest,
    testing::Values(app_case{"good", "test_backend", "", nullptr},
                    app_case{"missing", "none", "", "main.so: missing"},
                    app_case{"not_shared_object", nullptr, "", "cannot load"},
                    app_case{"no_app", "test_backend_no_app", "", "exports no 'app'"},
                    app_case{"unknown_abi", "test_backend_abi2", "", "speaks backend ABI 2."},
                    app_case{"open_fails", "test_backend", "TEST_OPEN = \"fail\"\n",
                             "open failed: the test backend was told to fail"},
                    app_case{"open_throws", "test_backend", "TEST_OPEN = \"throw\"\n",
                             "open threw: the test backend was told to throw"}),
    [](const testing::TestParamInfo<app_case>& info) { return info.param.name; });

}  // namespace
}  // namespace tamsel
