// The launcher as a process, from temporary install roots, without a display:
// its console lines, the browser fallback, the listener, start-up failures and
// the ways it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "eventually.h"
#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "proc_stat.h"
#include "startup/console_lines.h"
#include "subprocess.h"

namespace tamsel::test {
namespace {

using namespace std::chrono_literals;

using console_lines::kBrowserFallback;
using console_lines::kShuttingDown;
using console_lines::kWindowFallbackNotice;
using console_lines::native_window;
using console_lines::starting_server;

// An install root with the launcher and the test backend on a free port.
struct launcher_setup {
  install_root root;
  uint16_t port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);

  launcher_setup() {
    root.add_launcher();
    root.add_backend(test_backend("test_backend"));
    root.write_standard_config(port);
  }

  // Started as from a terminal without a display: no DISPLAY, no
  // WAYLAND_DISPLAY, and a PATH that finds only the fake browsers.
  std::unique_ptr<launcher_process> start(
      const std::string& program = "",
      const std::map<std::string, std::optional<std::string>>& env = {}) {
    process_options options;
    options.program = program.empty() ? root.launcher() : program;
    options.env["DISPLAY"] = std::nullopt;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["PATH"] = root.path_env();
    for (const auto& [name, value] : env) options.env[name] = value;
    return std::make_unique<launcher_process>(options);
  }
};

// Waits, bounded, until the package directory's file `name` holds `text`.
bool wait_for_file(const install_root& root, const std::string& name, const std::string& text,
                   std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        std::ifstream in(root.server_dir() + "/" + name);
        std::stringstream contents;
        contents << in.rdbuf();
        return contents.str() == text;
      },
      timeout);
}

// A keep-alive connection to the server that has been answered once, so the
// server holds an accepted socket for it; -1 when none could be made in time.
int answered_connection(uint16_t port, std::chrono::milliseconds timeout) {
  int answered = -1;
  eventually(
      [&] {
        const int fd = connect_loopback(port, 1s);
        if (fd < 0) return false;
        const std::string request = with_host(port, "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n");
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size()) &&
            read_reply(fd, false, 5s).status == 200) {
          answered = fd;
          return true;
        }
        ::close(fd);
        return false;
      },
      timeout, 20ms);
  return answered;
}

// Listening sockets of this machine on `port`, as "address:port" in hex from
// /proc/net/tcp (e.g. "0100007F:1F90" is 127.0.0.1:8080).
std::vector<std::string> listeners_on(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> found;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(local.find(':') + 1) == port_hex) found.push_back(local);
  }
  return found;
}

TEST(Launcher, WithoutADisplayFallsBackToTheBrowserAndShutsDownOnCtrlC) {
  launcher_setup setup;
  setup.root.add_fake_browser("flatpak");
  auto launcher = setup.start();

  ASSERT_TRUE(launcher->wait_for_lines(3, 10s)) << launcher->stderr_text();
  std::vector<std::string> lines = launcher->lines();
  EXPECT_EQ(lines[0], starting_server("127.0.0.1", setup.port));
  EXPECT_EQ(lines[1].rfind(kWindowFallbackNotice, 0), 0u) << lines[1];
  // The notice carries the window module's load error, the dlerror() text.
  EXPECT_NE(lines[1].find("tamsel-webkitgtk.so: cannot open shared object file"), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], kBrowserFallback);

  // Fallback mode keeps serving on the URL.
  http_reply reply = http_get(setup.port, "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("Tamsel Music Player"), std::string::npos);

  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  ASSERT_EQ(launcher->wait_exit(10s), 0);
  lines = launcher->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], kShuttingDown);
  for (const auto& line : lines) EXPECT_NE(line, native_window());
  EXPECT_EQ(launcher->stderr_text(), "");
}

TEST(Launcher, ListensOnLoopbackOnlyAndOpensTheLocalUrlWhateverTheHostSays) {
  launcher_setup setup;
  setup.root.write_config(
      "SERVER_HOST = \"192.0.2.7\"\nSERVER_PORT = " + std::to_string(setup.port) + "\n");
  setup.root.add_fake_browser("flatpak");
  auto launcher = setup.start();
  ASSERT_TRUE(launcher->wait_for_lines(3, 10s)) << launcher->stderr_text();
  EXPECT_EQ(launcher->lines()[0], starting_server("192.0.2.7", setup.port));

  ASSERT_TRUE(setup.root.wait_for_record("flatpak", 5000));
  EXPECT_EQ(setup.root.records("flatpak")[0].args.back(), setup.url);
  EXPECT_EQ(http_get(setup.port, "/").status, 200);

  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", setup.port);
  EXPECT_EQ(listeners_on(setup.port),
            std::vector<std::string>{"0100007F:" + std::string(port_hex)});
}

TEST(Launcher, LaunchedThroughASymbolicLinkFindsTheRealInstallRoot) {
  launcher_setup setup;
  install_root elsewhere;
  const std::string link = elsewhere.path() + "/launcher/tamsel";
  ASSERT_EQ(::symlink(setup.root.launcher().c_str(), link.c_str()), 0);
  auto launcher = setup.start(link);
  ASSERT_TRUE(launcher->wait_for_lines(1, 10s)) << launcher->stderr_text();
  EXPECT_EQ(launcher->lines()[0], starting_server("127.0.0.1", setup.port));
}

// --- the browser fallback ---

void expect_started_cleanly(const browser_record& record) {
  EXPECT_EQ(record.target_of(1), "/dev/null");
  EXPECT_EQ(record.target_of(2), "/dev/null");
  for (const auto& [fd, target] : record.fds) {
    EXPECT_EQ(target.rfind("socket:", 0), std::string::npos)
        << "descriptor " << fd << " leaked into the browser: " << target;
  }
}

TEST(BrowserFallback, FlatpakFirefoxWinsEvenWhenItFailsAndXdgOpenIsNeverRun) {
  launcher_setup setup;
  setup.root.add_fake_browser("flatpak", /*exit_code=*/1);
  setup.root.add_fake_browser("xdg-open");
  auto launcher = setup.start();
  // A connection open to the server before the browser starts (the settle
  // delay comes first), so a leak of it into the browser would show too.
  ASSERT_TRUE(launcher->wait_for_lines(1, 10s)) << launcher->stderr_text();
  const int client = answered_connection(setup.port, 5s);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(setup.root.records("flatpak").empty()) << "the browser started before the client";
  ASSERT_TRUE(setup.root.wait_for_record("flatpak", 10000)) << launcher->stderr_text();

  std::vector<browser_record> records = setup.root.records("flatpak");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].args,
            (std::vector<std::string>{"run", "org.mozilla.firefox", "--new-window", setup.url}));
  expect_started_cleanly(records[0]);

  // Fallback mode is reached once the browser is chosen: then xdg-open must
  // not have been started.
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(10s), 0);
  EXPECT_TRUE(setup.root.records("xdg-open").empty());
  ::close(client);
}

TEST(BrowserFallback, WithoutFlatpakXdgOpenGetsTheUrlAsOneArgument) {
  launcher_setup setup;
  setup.root.add_fake_browser("xdg-open");
  auto launcher = setup.start();
  ASSERT_TRUE(setup.root.wait_for_record("xdg-open", 10000)) << launcher->stderr_text();
  std::vector<browser_record> records = setup.root.records("xdg-open");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].args, std::vector<std::string>{setup.url});
  expect_started_cleanly(records[0]);
}

TEST(BrowserFallback, WithNoBrowserFallbackModeHoldsAndServes) {
  launcher_setup setup;
  auto launcher = setup.start();
  ASSERT_TRUE(launcher->wait_for_lines(3, 10s)) << launcher->stderr_text();
  // Idling in fallback mode (its Ctrl-C handler is in place) after no
  // browser could be started.
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  EXPECT_EQ(launcher->lines().size(), 3u) << "the fallback line is the last line";
  EXPECT_EQ(launcher->wait_exit(0ms), std::nullopt) << "still running";
  EXPECT_EQ(http_get(setup.port, "/").status, 200);
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(10s), 0);
  EXPECT_EQ(launcher->lines().back(), kShuttingDown);
}

// --- how it ends ---

TEST(Launcher, ATakenPortIsReportedAndTheLauncherGoesOn) {
  launcher_setup setup;
  // Hold the port with a listener of our own.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(setup.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto launcher = setup.start();
  ASSERT_TRUE(launcher->wait_for_lines(3, 10s)) << launcher->stderr_text();
  EXPECT_EQ(launcher->lines()[0], starting_server("127.0.0.1", setup.port));
  EXPECT_EQ(launcher->lines()[2], kBrowserFallback);
  const std::string err = launcher->stderr_text();
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(setup.port)), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(10s), 0);
  ::close(holder);
}

// A listener on `address`:`port` held by a child process that runs as
// another user (nobody, 65534); making one needs root.
class foreign_listener {
 public:
  static constexpr uid_t kNobody = 65534;

  foreign_listener(int family, const std::string& address, uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_port = htons(port);
      if (::inet_pton(AF_INET, address.c_str(), &addr->sin_addr) != 1) return;
      length = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr) != 1) return;
      length = sizeof *addr;
    }
    int ready[2], done[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(done, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test's other threads are gone.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      ::close(done[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(10);
      }
      const int fd = ::socket(family, SOCK_STREAM, 0);
      const int off = 0;
      if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
          ::listen(fd, 16) != 0) {
        ::_exit(11);
      }
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(12);
      char ignored;
      [[maybe_unused]] ssize_t n = ::read(done[0], &ignored, 1);  // until told, or orphaned
      // A connection made at any time waits in the backlog, accepted or not.
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::_exit(::accept(fd, nullptr, nullptr) >= 0 ? 1 : 0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    listening_ = pid_ > 0 && ::poll(&wait, 1, 5000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }

  ~foreign_listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (done_ >= 0) ::close(done_);
  }

  bool listening() const { return listening_; }

  // Ends the listener: whether a connection ever reached it (nullopt when
  // the child did not answer that).
  std::optional<bool> was_connected() {
    ::close(done_);
    done_ = -1;
    const std::optional<int> status = wait_child(pid_, 5s);
    if (!status) return std::nullopt;  // the destructor ends it
    pid_ = -1;
    // It exits with 0 or 1; more is a failure of its own, or a signal.
    if (*status > 1) return std::nullopt;
    return *status == 1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool listening_ = false;
};

struct foreign_port_case {
  int family;
  const char* address;
};

std::ostream& operator<<(std::ostream& out, const foreign_port_case& c) {
  return out << c.address;
}

class ForeignPortTest : public testing::TestWithParam<foreign_port_case> {};

// Another user's program that holds the port is never shown, nor trusted,
// as the player: the launcher says so on standard error and ends with 1.
TEST_P(ForeignPortTest, EndsTheLauncherBeforeTheWindowOrTheBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding the port as another user needs root";
  launcher_setup setup;
  setup.root.add_fake_browser("flatpak");
  setup.root.add_fake_browser("xdg-open");
  foreign_listener holder(GetParam().family, GetParam().address, setup.port);
  ASSERT_TRUE(holder.listening());

  auto launcher = setup.start();
  ASSERT_EQ(launcher->wait_exit(10s), 1) << launcher->stderr_text();
  EXPECT_EQ(launcher->lines(), std::vector<std::string>{starting_server("127.0.0.1", setup.port)});
  // The server's own bind failure, then the one line that says what to do.
  const std::string err = launcher->stderr_text();
  ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("Address already in use\n"), std::string::npos) << err;
  const std::string refusal = err.substr(err.find('\n') + 1);
  const std::string config = setup.root.server_dir() + "/config.toml";
  EXPECT_EQ(refusal, "tamsel: 127.0.0.1:" + std::to_string(setup.port) +
                         " is served by another user's program (uid 65534), not opening the "
                         "player on it: set SERVER_PORT in " +
                         config + " to a free port\n");

  EXPECT_TRUE(setup.root.records("flatpak").empty());
  EXPECT_TRUE(setup.root.records("xdg-open").empty());
  EXPECT_EQ(holder.was_connected(), false) << "the foreign listener was sent a request";
}

INSTANTIATE_TEST_SUITE_P(Listeners, ForeignPortTest,
                         testing::Values(foreign_port_case{AF_INET, "127.0.0.1"},
                                         foreign_port_case{AF_INET, "0.0.0.0"},
                                         foreign_port_case{AF_INET6, "::"},
                                         foreign_port_case{AF_INET6, "::ffff:127.0.0.1"}),
                         [](const testing::TestParamInfo<foreign_port_case>& info) {
                           const std::string address = info.param.address;
                           if (address == "127.0.0.1") return std::string("Ipv4Loopback");
                           if (address == "0.0.0.0") return std::string("Ipv4Any");
                           if (address == "::") return std::string("Ipv6Any");
                           return std::string("Ipv6MappedLoopback");
                         });

TEST(Launcher, CtrlCDuringTheSettleDelayEndsItByTheSignal) {
  launcher_setup setup;
  auto launcher = setup.start();
  ASSERT_TRUE(launcher->wait_for_lines(1, 10s)) << launcher->stderr_text();
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(10s), 128 + SIGINT);
  EXPECT_EQ(launcher->lines().size(), 1u);
}

TEST(Launcher, CtrlCUnderLoadEndsCleanlyEveryTime) {
  for (int round = 0; round < 5; ++round) {
    launcher_setup setup;
    auto launcher = setup.start();
    ASSERT_TRUE(launcher->wait_for_lines(3, 10s)) << launcher->stderr_text();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!stop && std::chrono::steady_clock::now() < deadline) {
          http_reply reply = http_get(setup.port, c % 2 ? "/slow?ms=30" : "/", "", 2s);
          if (reply.status == 200) ++answered;
        }
      });
    }
    // Under load: the clients have been answered a few times.
    eventually([&] { return answered >= 8; }, 10s, 5ms);
    ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
    launcher->send_signal(SIGINT);
    const auto status = launcher->wait_exit(10s);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << "round " << round << ": " << launcher->stderr_text();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(launcher->lines().back(), kShuttingDown);
    EXPECT_EQ(launcher->stderr_text(), "");
  }
}

// --- what the process as a whole survives ---

TEST(Launcher, ABackendThreadThatWritesToAClosedPipeLeavesTheLauncherRunning) {
  // SIGPIPE is ignored process-wide: the write fails with EPIPE in the
  // backend's own thread instead of ending the launcher.
  launcher_setup setup;
  setup.root.write_standard_config(setup.port, "TEST_OPEN = \"sigpipe\"\n");
  auto launcher = setup.start();
  ASSERT_TRUE(wait_for_file(setup.root, "open-thread.log", "EPIPE\n", 10s))
      << "exit: " << launcher->wait_exit(0ms).value_or(-1) << " " << launcher->stderr_text();
  ASSERT_TRUE(launcher->wait_for_lines(3, 10s)) << launcher->stderr_text();
  EXPECT_EQ(http_get(setup.port, "/").status, 200);
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(10s), 0);
  EXPECT_EQ(launcher->stderr_text(), "");
}

TEST(Launcher, CtrlCIsSeenWithoutTheWakeUpPipe) {
  // pipe2 fails (as out of descriptors): the interrupt is still seen, at the
  // latest at the next one-second idle period.
  launcher_setup setup;
  // Under AddressSanitizer its runtime must come first; the preloaded
  // library may come before it here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto launcher = setup.start("", {{"LD_PRELOAD", test_backend("fail_pipe2")},
                                   {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                        ":verify_asan_link_order=0"}});
  ASSERT_TRUE(launcher->wait_for_lines(3, 10s)) << launcher->stderr_text();
  ASSERT_TRUE(launcher->wait_until_catching(SIGINT, 10s));
  launcher->send_signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(5s), 0) << launcher->stderr_text();
  EXPECT_EQ(launcher->lines().back(), kShuttingDown);
}

// --- the test support's own promise ---

// Run only as a child of the next test: starts $TAMSEL_TEST_PROGRAM as a
// launcher_process, writes its pid to $TAMSEL_TEST_PID_FILE and waits to be
// killed.
TEST(LauncherProcessChild, DISABLED_StartsAProgramAndWaits) {
  const char* program = std::getenv("TAMSEL_TEST_PROGRAM");
  const char* pid_file = std::getenv("TAMSEL_TEST_PID_FILE");
  if (program == nullptr || pid_file == nullptr) GTEST_SKIP();
  process_options options;
  options.program = program;
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  launcher_process child(options);
  std::ofstream(std::string(pid_file) + ".part") << child.pid() << "\n";
  std::rename((std::string(pid_file) + ".part").c_str(), pid_file);
  std::this_thread::sleep_for(60s);
}

TEST(LauncherProcess, ALauncherDiesWithTheTestThatStartedIt) {
  launcher_setup setup;
  const std::string pid_file = setup.root.path() + "/launcher.pid";
  process_options options;
  options.program = "/proc/self/exe";
  options.env["TAMSEL_TEST_PROGRAM"] = setup.root.launcher();
  options.env["TAMSEL_TEST_PID_FILE"] = pid_file;
  options.env["PATH"] = setup.root.path_env();
  options.env["GTEST_FILTER"] = "LauncherProcessChild.DISABLED_StartsAProgramAndWaits";
  options.env["GTEST_ALSO_RUN_DISABLED_TESTS"] = "1";
  launcher_process test(options);
  pid_t launcher = 0;
  eventually([&] { return static_cast<bool>(std::ifstream(pid_file) >> launcher); }, 10s);
  ASSERT_GT(launcher, 0) << test.stderr_text();
  // The test is killed outright, as a ctest timeout does.
  test.send_signal(SIGKILL);
  ASSERT_EQ(test.wait_exit(10s), 128 + SIGKILL);
  // Its launcher goes with it: gone, or a zombie left to init.
  const bool survived = !eventually([&] { return has_ended(launcher); }, 10s);
  if (survived) ::kill(launcher, SIGKILL);
  EXPECT_FALSE(survived);
}

// --- start-up failures ---

struct startup_case {
  const char* name;
  const char* config;   // nullptr: no config.toml
  const char* backend;  // test backend name; "none": no main.so; "text": not a shared object
  const char* error;
  bool no_package = false;
};
// Test names show the case's name, not its bytes.
void PrintTo(const startup_case& c, std::ostream* os) {
  *os << c.name;
}

class StartupFailureTest : public testing::TestWithParam<startup_case> {};

TEST_P(StartupFailureTest, OneLineOnStandardErrorAndStatus1) {
  const startup_case& c = GetParam();
  launcher_setup setup;
  std::filesystem::remove_all(setup.root.server_dir());
  if (!c.no_package) {
    std::filesystem::create_directories(setup.root.server_dir());
    if (c.config != nullptr) setup.root.write_config(c.config);
    const std::string backend = c.backend;
    if (backend == "text") {
      setup.root.write_file("server/main.so", "not a shared object");
    } else if (backend != "none") {
      setup.root.add_backend(test_backend(backend));
    }
  }
  auto launcher = setup.start();
  EXPECT_EQ(launcher->wait_exit(10s), 1);
  EXPECT_TRUE(launcher->lines().empty()) << "no console line before the failure";
  const std::string err = launcher->stderr_text();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("tamsel: ", 0), 0u) << err;
  EXPECT_NE(err.find(c.error), std::string::npos) << err;
}

constexpr const char* kGood = "SERVER_HOST = \"127.0.0.1\"\nSERVER_PORT = 47999\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    testing::Values(
        startup_case{"no_package", nullptr, "none", "no backend package 'server' in", true},
        startup_case{"no_config", nullptr, "test_backend", "config.toml: missing"},
        startup_case{"not_toml", "SERVER_PORT = [", "test_backend", "not valid TOML"},
        startup_case{"no_port", "SERVER_HOST = \"x\"\n", "test_backend", "SERVER_PORT: missing"},
        startup_case{"port_zero", "SERVER_HOST = \"x\"\nSERVER_PORT = 0\n", "test_backend",
                     "SERVER_PORT: must be from 1 to 65535, not 0"},
        startup_case{"no_main", kGood, "none", "main.so: missing"},
        startup_case{"not_shared_object", kGood, "text", "cannot load"},
        startup_case{"no_app", kGood, "test_backend_no_app", "exports no 'app'"},
        startup_case{"unknown_abi", kGood, "test_backend_abi2", "speaks backend ABI 2."},
        startup_case{"open_fails",
                     "SERVER_HOST = \"x\"\nSERVER_PORT = 47999\nTEST_OPEN = \"fail\"\n",
                     "test_backend", "open failed"},
        startup_case{"open_throws",
                     "SERVER_HOST = \"x\"\nSERVER_PORT = 47999\nTEST_OPEN = \"throw\"\n",
                     "test_backend", "open threw"}),
    [](const testing::TestParamInfo<startup_case>& info) { return info.param.name; });

}  // namespace
}  // namespace tamsel::test
