#include "proc_stat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamsel::test {
namespace {

// "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
// majflt cmajflt utime stime ...": comm may hold spaces and parentheses, so
// the fields after it are taken from the last ')'.
std::optional<proc_stat> read_stat_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  proc_stat stat;
  stat.pid = static_cast<pid_t>(std::atol(line.substr(0, open).c_str()));
  stat.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string skipped;
  if (!(rest >> stat.state >> stat.ppid)) return std::nullopt;
  for (int field = 5; field <= 13; ++field) rest >> skipped;  // pgrp .. cmajflt
  rest >> stat.utime >> stat.stime;
  return stat;
}

}  // namespace

std::chrono::milliseconds proc_stat::cpu_time() const {
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::optional<proc_stat> read_proc_stat(pid_t pid) {
  return read_stat_file("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<proc_stat> read_own_proc_stat() {
  return read_stat_file("/proc/self/stat");
}

bool has_ended(pid_t pid) {
  const std::optional<proc_stat> stat = read_proc_stat(pid);
  return !stat || stat->state == 'Z';
}

std::vector<proc_stat> children_of(pid_t parent, const std::string& comm_prefix) {
  std::vector<proc_stat> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<proc_stat> stat = read_stat_file(entry.path() / "stat");
    if (stat && stat->ppid == parent && stat->state != 'Z' &&
        stat->comm.rfind(comm_prefix, 0) == 0) {
      found.push_back(*stat);
    }
  }
  return found;
}

}  // namespace tamsel::test
