/*
 * Builds a throwaway directory laid out like an installation and gives tests ways to fill it and
 * to read back what ran in it. Files the build made are copied in by path. Fake browsers are shell
 * scripts that leave one record file per run. records() and requests() parse those records and the
 * backend's request log. The wait helpers poll these readers through eventually, since other
 * processes write the files.
 */
#include "install_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "eventually.h"

namespace fs = std::filesystem;

namespace tamsel::test {

std::string built_launcher() {
  // TAMSEL_BUILD_DIR is joined to the suffix as adjacent string literals, at compile time.
  return TAMSEL_BUILD_DIR "/launcher/tamsel";
}
std::string built_window_module() {
  return TAMSEL_BUILD_DIR "/launcher/tamsel-webkitgtk.so";
}
std::string test_backend(const std::string& name) {
  return TAMSEL_BUILD_DIR "/tests/backends/" + name + ".so";
}

std::string browser_record::target_of(int fd) const {
  // The first entry for fd wins; an empty string means fd was not listed.
  for (const auto& [number, target] : fds) {
    if (number == fd) return target;
  }
  return "";
}

install_root::install_root() {
  std::string pattern = (fs::temp_directory_path() / "tamsel-root-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // records/ is made up front, since the scripts write into it without creating it.
  for (const char* dir : {"launcher", "server", "bin", "records"}) {
    fs::create_directories(path_ + "/" + dir);
  }
}

install_root::~install_root() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void install_root::add_launcher(bool with_window_module) {
  // These overloads of copy_file throw filesystem_error when the source is missing.
  fs::copy_file(built_launcher(), launcher(), fs::copy_options::overwrite_existing);
  if (with_window_module) {
    fs::copy_file(built_window_module(), path_ + "/launcher/tamsel-webkitgtk.so",
                  fs::copy_options::overwrite_existing);
  }
}

void install_root::add_backend(const std::string& so_path) {
  fs::copy_file(so_path, server_dir() + "/main.so", fs::copy_options::overwrite_existing);
}

void install_root::write_config(const std::string& text) {
  write_file("server/config.toml", text);
}

void install_root::write_standard_config(uint16_t port, const std::string& extra) {
  write_config("SERVER_HOST = \"127.0.0.1\"\nSERVER_PORT = " + std::to_string(port) + "\n" + extra);
}

void install_root::write_file(const std::string& relative, const std::string& contents) {
  fs::path file = fs::path(path_) / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

// The script writes to <name>.<pid>.tmp and then renames it, so a reader never sees a half-written
// record, and records() skips the .tmp names.
void install_root::add_fake_browser(const std::string& name, int exit_code) {
  // The record is built in a variable and written in one step at the end, so
  // the descriptors listed are the ones the program was started with.
  const std::string script =
      "#!/bin/sh\n"
      "PATH=/usr/bin:/bin\n"
      "rec=\"\"\n"
      "for a in \"$@\"; do rec=\"${rec}arg:$a\n\"; done\n"
      "for f in /proc/$$/fd/*; do\n"
      "  rec=\"${rec}fd:${f##*/}:$(readlink \"$f\")\n\"\n"
      "done\n"
      "printf '%s' \"$rec\" > \"" +
      path_ + "/records/" + name + ".$$.tmp\"\n" + "mv \"" + path_ + "/records/" + name +
      ".$$.tmp\" \"" + path_ + "/records/" + name + ".$$\"\n" + "exit " +
      std::to_string(exit_code) + "\n";
  const std::string file = bin_dir() + "/" + name;
  // write_file creates the file with the default mode; the chmod that follows makes it executable,
  // so a PATH lookup can run it.
  write_file("bin/" + name, script);
  ::chmod(file.c_str(), 0755);
}

std::string install_root::path_env() const {
  return bin_dir();
}

std::vector<browser_record> install_root::records(const std::string& name) const {
  std::vector<browser_record> result;
  // directory_iterator order is unspecified, so the records are not in order of time.
  for (const auto& entry : fs::directory_iterator(path_ + "/records")) {
    const std::string file = entry.path().filename().string();
    // Only names starting with "<name>." are taken, and names ending in ".tmp" are skipped as
    // still being written. E.g. for "xdg-open", "xdg-open.4321" is read and "xdg-open.4321.tmp" is
    // not.
    if (file.rfind(name + ".", 0) != 0 || file.size() < 4 ||
        file.compare(file.size() - 4, 4, ".tmp") == 0) {
      continue;
    }
    browser_record record;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("arg:", 0) == 0) {
        record.args.push_back(line.substr(4));
      } else if (line.rfind("fd:", 0) == 0) {
        // The number sits between "fd:" and the next colon, and the rest, colons included, is the
        // target. E.g. "fd:1:pipe:[7]" gives 1 and "pipe:[7]".
        size_t colon = line.find(':', 3);
        if (colon == std::string::npos) continue;
        record.fds.emplace_back(std::atoi(line.substr(3, colon - 3).c_str()),
                                line.substr(colon + 1));
      }
    }
    result.push_back(record);
  }
  return result;
}

bool install_root::wait_for_record(const std::string& name, int timeout_ms) const {
  // Polls every 20 ms, each time reading the whole records directory again.
  return eventually([&] { return !records(name).empty(); }, std::chrono::milliseconds(timeout_ms),
                    std::chrono::milliseconds(20));
}

std::vector<std::string> install_root::requests() const {
  std::vector<std::string> lines;
  // A log that does not exist yet fails to open and yields no lines.
  std::ifstream in(server_dir() + "/requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t install_root::request_count(const std::string& line) const {
  const std::vector<std::string> seen = requests();
  // Only exact whole-line matches count.
  return static_cast<size_t>(std::count(seen.begin(), seen.end(), line));
}

bool install_root::wait_for_request(const std::string& line, std::chrono::milliseconds timeout,
                                    size_t count) const {
  // count lets a test wait for a repeat, e.g. 2 for a request made twice.
  return eventually([&] { return request_count(line) >= count; }, timeout,
                    std::chrono::milliseconds(10));
}

}  // namespace tamsel::test
