#include "weston_display.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "eventually.h"
#include "subprocess.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

weston_server::weston_server() {
  std::string pattern = (fs::temp_directory_path() / "tamsel-wayland-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  runtime_dir_ = pattern;  // mkdtemp makes it 0700, as XDG_RUNTIME_DIR must be

  child_options options;
  // The kiosk shell starts no helper clients (panel, on-screen keyboard),
  // and --idle-time=0 keeps the output from blanking.
  options.argv = {"weston", "--backend=headless-backend.so", "--shell=kiosk-shell.so",
                  "--socket=" + socket_, "--idle-time=0"};
  options.env = {{"XDG_RUNTIME_DIR", runtime_dir_},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"DISPLAY", std::nullopt}};
  try {
    pid_ = spawn_child(options);
  } catch (const std::exception&) {
    throw std::runtime_error("cannot start weston");
  }

  std::optional<int> ended;
  const bool up = eventually(
      [&] {
        ended = wait_child(pid_, std::chrono::milliseconds(0));
        return ended || is_socket(runtime_dir_ + "/" + socket_);
      },
      std::chrono::seconds(20));
  if (ended) {
    pid_ = -1;
    throw std::runtime_error("weston ended before it opened its socket");
  }
  if (!up) {
    stop_child(pid_, SIGKILL);
    throw std::runtime_error("weston did not open its socket");
  }
}

weston_server::~weston_server() {
  stop_child(pid_);
  std::error_code ignored;
  fs::remove_all(runtime_dir_, ignored);
}

}  // namespace tamsel::test
