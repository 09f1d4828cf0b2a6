// Processes as /proc/<pid>/stat shows them: how tests find a program's
// children, see a process end, and measure CPU time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::test {

struct proc_stat {
  pid_t pid = 0;
  std::string comm;  // the command name, at most 15 bytes; may hold spaces and ')'
  char state = 0;    // R, S, D, Z, ...
  pid_t ppid = 0;
  long long utime = 0, stime = 0;  // CPU time in user and kernel mode, in clock ticks

  // utime + stime, all threads of the process.
  std::chrono::milliseconds cpu_time() const;
};

// /proc/<pid>/stat read and split; nullopt when the process is gone (or the
// line cannot be read).
std::optional<proc_stat> read_proc_stat(pid_t pid);
// This process's own (/proc/self/stat).
std::optional<proc_stat> read_own_proc_stat();

// Whether `pid` has ended: gone, or a zombie not yet reaped.
bool has_ended(pid_t pid);

// The running (not zombie) children of `parent` whose command name begins
// with `comm_prefix`.
std::vector<proc_stat> children_of(pid_t parent, const std::string& comm_prefix = "");

}  // namespace tamsel::test
