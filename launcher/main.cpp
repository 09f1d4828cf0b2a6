// The Tamsel desktop launcher.
//
// Start-up finds the install root from the program's own path, loads the
// backend package `server` found there (its settings and its application),
// and then `launcher_main` serves the application on a background thread and
// shows the player: in a native window, or, when no window can be opened, in
// the system browser, serving on until Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "http/server.h"
#include "startup/console.h"
#include "startup/console_lines.h"
#include "startup/package.h"
#include "startup/port_owner.h"
#include "startup/settings.h"
#include "startup/window.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSettleDelay = 1200ms;
constexpr int kIdlePeriodMs = 1000;

// Set once by start-up, before `server_thread` exists, and only read after.
// Never freed (docs/architecture.md: why the process ends with _exit).
struct startup_values {
  std::string BASE_DIR;
  std::string LAUNCHER_DIR;
  std::vector<std::string> search_path;
  std::vector<tamsel_str> search_path_view;
  std::string package_dir;
  std::string SERVER_HOST;
  uint16_t SERVER_PORT = 0;
  std::string origin;  // "http://127.0.0.1:PORT", what the backend is told it is served on
  tamsel_host host{};
  tamsel::loaded_app app;
};
startup_values& startup = *new startup_values;

void host_log(const tamsel_host*, tamsel_log_level level, const char* message) {
  tamsel::log_message(level, message != nullptr ? message : "");
}

// The window module, once loaded (by the main thread, before the window is
// shown); the backend asks through the host from its own threads.
std::atomic<const tamsel_window_module*> window_module{nullptr};

int host_present_window(const tamsel_host*) {
  const tamsel_window_module* module = window_module.load();
  return module != nullptr ? module->present() : 0;
}

int host_has_window(const tamsel_host*) {
  const tamsel_window_module* module = window_module.load();
  return module != nullptr ? module->shown() : 0;
}

// Start-up, in order: the install root, the backend search path with the
// install root first, SERVER_HOST and SERVER_PORT from `config`, then `app`
// from `main`. The HTTP server component (libmicrohttpd) is linked into the
// program, so it is loaded before any of this, never from the install root.
bool start_up(std::string* err) {
  std::string root;
  if (!tamsel::install_root_of("/proc/self/exe", &root, err)) return false;
  startup.BASE_DIR = root;
  startup.LAUNCHER_DIR = root + "/launcher";
  startup.search_path = tamsel::backend_search_path(startup.BASE_DIR);
  for (const std::string& place : startup.search_path) {
    startup.search_path_view.push_back(tamsel_str{place.data(), place.size()});
  }

  if (!tamsel::find_backend_package(startup.search_path, &startup.package_dir, err)) return false;

  tamsel::backend_settings settings;
  if (!tamsel::load_backend_settings(startup.package_dir + "/config.toml", &settings, err)) {
    return false;
  }
  startup.SERVER_HOST = settings.server_host;
  startup.SERVER_PORT = settings.server_port;

  startup.host.struct_size = sizeof(tamsel_host);
  startup.host.package_dir = tamsel_str{startup.package_dir.data(), startup.package_dir.size()};
  startup.host.search_path = startup.search_path_view.data();
  startup.host.search_path_count = startup.search_path_view.size();
  startup.host.log = host_log;
  startup.origin = "http://127.0.0.1:" + std::to_string(startup.SERVER_PORT);
  startup.host.origin = tamsel_str{startup.origin.data(), startup.origin.size()};
  startup.host.present_window = host_present_window;
  startup.host.has_window = host_has_window;
  return tamsel::load_backend_app(startup.package_dir, &startup.host, &startup.app, err);
}

// The body of `server_thread`: the announcement, then the HTTP server on
// 127.0.0.1:SERVER_PORT for as long as the process runs. A failure to serve
// ends this thread alone, with one line on standard error.
void start_backend() {
  // Signals meant for the process are the main thread's; the server's
  // threads, started from here, inherit this mask.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  tamsel::console_line(
      tamsel::console_lines::starting_server(startup.SERVER_HOST, startup.SERVER_PORT));
  try {
    tamsel::http_server_config config;
    config.address = "127.0.0.1";
    config.port = startup.SERVER_PORT;
    config.app = startup.app.app;
    config.app_state = startup.app.state;
    config.log = tamsel::log_message;
    std::string err;
    tamsel::http_server* server = tamsel::http_server_start(config, &err);
    if (server == nullptr) {
      tamsel::error_line(err);
      return;
    }
    tamsel::http_server_wait(server);
  } catch (const std::exception& e) {
    tamsel::error_line(std::string("the HTTP server stopped: ") + e.what());
  }
}

// Opens `url` in the system browser: the first candidate command that can be
// started wins. True when one was started.
bool open_fallback_browser(const std::string& url) {
  tamsel::console_line(tamsel::console_lines::kBrowserFallback);
  const std::vector<std::vector<std::string>> candidates = {
      {"flatpak", "run", "org.mozilla.firefox", "--new-window", url},
      {"xdg-open", url},
  };
  for (const auto& command : candidates) {
    std::string err;
    if (tamsel::spawn_program(command, &err)) return true;
  }
  return false;
}

// Ends the launcher when 127.0.0.1:SERVER_PORT is served by another user's
// program (the port was taken before the server could bind it): the window
// trusts that origin as the player's (notifications, downloads, links,
// storage), so it must not be opened on a stranger's page, nor the browser.
// A listener of this user's, the launcher's own server or a first launch's
// that a second one shows, goes on as ever, as does a /proc that cannot be
// read: the start is not stopped on a guess.
void stop_if_another_user_serves_the_port() {
  const uid_t self = ::getuid();
  const std::optional<uid_t> owner =
      tamsel::read_loopback_listener_owner(startup.SERVER_PORT, self);
  if (!owner || *owner == self) return;
  tamsel::error_line("127.0.0.1:" + std::to_string(startup.SERVER_PORT) +
                     " is served by another user's program (uid " + std::to_string(*owner) +
                     "), not opening the player on it: set SERVER_PORT in " + startup.package_dir +
                     "/config.toml to a free port");
  // Ended as main ends a run (docs/architecture.md: why _exit).
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

// Fallback mode's Ctrl-C: the handler only notes the interrupt and wakes the
// idling main thread, so the shutdown line follows the interrupt at once.
int interrupt_pipe[2] = {-1, -1};
volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) {
  interrupted = 1;
  if (interrupt_pipe[1] < 0) return;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

// Idles in one-second periods until the user interrupts the process.
void idle_until_interrupt() {
  if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // No way to be woken early: the flag is seen when the signal interrupts
    // poll, or at the latest at the next period.
    interrupt_pipe[0] = interrupt_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  while (!interrupted) {
    pollfd wake{interrupt_pipe[0], POLLIN, 0};
    ::poll(&wake, interrupt_pipe[0] < 0 ? 0 : 1, kIdlePeriodMs);
  }
}

// Process-wide settings made before anything else runs, so every thread,
// the backend's own among them, starts with them:
//  - SIGPIPE is ignored. A write to a closed pipe or socket then fails with
//    EPIPE in the thread that made it, instead of ending the launcher; only
//    libmicrohttpd's threads block it themselves, and a thread a backend
//    starts does not. Child processes get default dispositions back
//    (spawn_program).
//  - The soft limit on open descriptors is raised towards the hard limit:
//    each HTTP connection holds a socket, and a file body a descriptor
//    more, which a soft limit of 1024 would cut short of the server's own
//    connection limit.
void set_up_process() {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr rlim_t kWantedDescriptors = 8192;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kWantedDescriptors) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kWantedDescriptors);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The window's settings of `url`; the strings are constants, and `url`
// stays the caller's.
tamsel_window_settings window_settings(const std::string& url) {
  tamsel_window_settings settings{};
  settings.struct_size = sizeof settings;
  settings.application_id = "org.tamsel.Player";
  settings.title = "Tamsel Music Player";
  settings.url = url.c_str();
  settings.width = 1240;
  settings.height = 820;
  settings.min_width = 880;
  settings.min_height = 600;
  settings.background = "#0c0e14";
  settings.debug = 0;
  settings.data_folder = "tamsel";  // where earlier releases kept the player's web data
  return settings;
}

// The launcher's life after start-up; returns when the window was closed or
// when fallback mode was interrupted.
void launcher_main() {
  std::thread server_thread(start_backend);
  server_thread.detach();  // never joined: the process ends with it running

  // The window attempt gets ready while the settle delay runs: the window
  // module is loaded (WebKitGTK and the libraries it pulls in take a few
  // hundred milliseconds to load and relocate), GTK opens the display, and
  // the web view is made with WebKit's web and network processes started,
  // the main thread running GTK's loop for the rest of the delay while they
  // start up. None of it prints anything or asks anything of the server,
  // and the window is made only after the delay, as before. A failure is
  // raised at the delay's end, where the window attempt reports it.
  const auto settle_end = std::chrono::steady_clock::now() + kSettleDelay;
  const std::string url = "http://127.0.0.1:" + std::to_string(startup.SERVER_PORT);
  const tamsel_window_settings settings = window_settings(url);
  const tamsel_window_module* window = nullptr;
  std::exception_ptr early_failure;
  try {
    window = &tamsel::load_window_module(startup.LAUNCHER_DIR);
    window_module = window;
    tamsel::initialise_window(*window, settings);
    tamsel::warm_window(*window, settings,
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            settle_end - std::chrono::steady_clock::now()));
  } catch (const std::exception&) {
    early_failure = std::current_exception();
  }
  std::this_thread::sleep_until(settle_end);
  stop_if_another_user_serves_the_port();

  try {
    if (early_failure) std::rethrow_exception(early_failure);
    tamsel::create_window(*window, settings);
    tamsel::console_line(tamsel::console_lines::native_window());
    tamsel::run_window(*window);
    return;
  } catch (const std::exception& e) {
    tamsel::console_line(tamsel::console_lines::window_fallback_notice(e.what()));
  }
  open_fallback_browser(url);
  idle_until_interrupt();
  tamsel::console_line(tamsel::console_lines::shutting_down());
}

}  // namespace

int main() {
  set_up_process();
  tamsel::console_init();
  std::string err;
  if (!start_up(&err)) {
    tamsel::error_line(err);
    return 1;
  }
  launcher_main();
  // Not exit: see docs/architecture.md (why the process ends with _exit).
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
