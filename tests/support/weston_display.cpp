#include "weston_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

weston_server::weston_server() {
  std::string pattern = (fs::temp_directory_path() / "tamsel-wayland-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  runtime_dir_ = pattern;  // mkdtemp makes it 0700, as XDG_RUNTIME_DIR must be

  std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + runtime_dir_};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("DISPLAY=", 0) == 0) {
      continue;
    }
    env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The kiosk shell starts no helper clients (panel, on-screen keyboard),
  // and --idle-time=0 keeps the output from blanking.
  std::vector<std::string> args = {"weston", "--backend=headless-backend.so",
                                   "--shell=kiosk-shell.so", "--socket=" + socket_,
                                   "--idle-time=0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int error = ::posix_spawnp(&pid_, "weston", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start weston");

  const auto deadline = clock::now() + std::chrono::seconds(20);
  while (!is_socket(runtime_dir_ + "/" + socket_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("weston ended before it opened its socket");
    }
    if (clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      throw std::runtime_error("weston did not open its socket");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

weston_server::~weston_server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ignored;
  fs::remove_all(runtime_dir_, ignored);
}

}  // namespace tamsel::test
