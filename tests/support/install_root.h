// A temporary install root for end-to-end tests, shaped like the real one:
//   <root>/launcher/tamsel, <root>/launcher/tamsel-webkitgtk.so (optional),
//   <root>/server/config.toml, <root>/server/main.so
// plus <root>/bin with fake `flatpak` / `xdg-open` scripts that record how
// they were started into <root>/records. Removed again by the destructor.
// The test backends log each request they handle to server/requests.log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tamsel::test {

// Paths of what the build made, for copying into install roots.
std::string built_launcher();                       // build/launcher/tamsel
std::string built_window_module();                  // build/launcher/tamsel-webkitgtk.so
std::string test_backend(const std::string& name);  // a test backend .so by name

struct browser_record {
  std::vector<std::string> args;                 // argv[1..]
  std::vector<std::pair<int, std::string>> fds;  // open descriptor -> readlink target
  std::string target_of(int fd) const;
};

class install_root {
 public:
  install_root();
  ~install_root();
  install_root(const install_root&) = delete;
  install_root& operator=(const install_root&) = delete;

  const std::string& path() const { return path_; }
  std::string launcher() const { return path_ + "/launcher/tamsel"; }
  std::string server_dir() const { return path_ + "/server"; }
  std::string bin_dir() const { return path_ + "/bin"; }

  // Copies the built launcher (and, when asked, the window module) in.
  void add_launcher(bool with_window_module = false);
  // Copies a test backend in as server/main.so.
  void add_backend(const std::string& so_path);
  // Writes server/config.toml.
  void write_config(const std::string& text);
  // The usual settings for the test backend on `port`, plus `extra` lines.
  void write_standard_config(uint16_t port, const std::string& extra = "");
  void write_file(const std::string& relative, const std::string& contents);

  // Puts fake browser programs in bin/. Each records to records/<name>.<pid>
  // and then exits with `exit_code` (a non-zero code still counts as started).
  void add_fake_browser(const std::string& name, int exit_code = 0);
  // PATH for the launcher: bin/ alone, so only the fake browsers are found
  // (the scripts set their own PATH).
  std::string path_env() const;

  // The records of `name` made so far.
  std::vector<browser_record> records(const std::string& name) const;
  // Waits up to `timeout_ms` for a record of `name`.
  bool wait_for_record(const std::string& name, int timeout_ms) const;

  // The requests a test backend served from server/ has handled, as
  // "METHOD /path" lines of its requests.log, oldest first.
  std::vector<std::string> requests() const;
  // How many of them are `line`.
  size_t request_count(const std::string& line) const;
  bool has_request(const std::string& line) const { return request_count(line) > 0; }
  // Waits up to `timeout` until `line` has been handled `count` times.
  bool wait_for_request(const std::string& line, std::chrono::milliseconds timeout,
                        size_t count = 1) const;

 private:
  std::string path_;
};

}  // namespace tamsel::test
