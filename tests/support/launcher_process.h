// Runs a program (the launcher) as a child process for end-to-end tests:
// its standard output is collected line by line, its standard error whole,
// and every wait is bounded. The child is killed when the thread that
// started it ends (PR_SET_PDEATHSIG), so a test killed outright leaves no
// launcher running: start it from the test's own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace tamsel::test {

struct process_options {
  std::string program;
  env_changes env;          // on top of this process's environment
  std::string working_dir;  // empty: inherit
};

// A home of the test's own at `home`, for a program that must not touch
// the user's: HOME, and the XDG data, cache and config homes inside it
// (made when missing).
env_changes home_environment(const std::string& home);

class launcher_process {
 public:
  explicit launcher_process(const process_options& options);
  ~launcher_process();  // kills the process if it still runs
  launcher_process(const launcher_process&) = delete;
  launcher_process& operator=(const launcher_process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output has at least `count` lines.
  bool wait_for_lines(size_t count, std::chrono::milliseconds timeout);
  // Waits until a line of standard output contains `text`.
  bool wait_for_line_containing(const std::string& text, std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  std::string stderr_text();

  // Waits until the process has a handler for `signal` (from the SigCgt mask
  // of /proc/<pid>/status): how a test knows the launcher is in fallback mode.
  bool wait_until_catching(int signal, std::chrono::milliseconds timeout);

  void send_signal(int signal);

  // Waits for the process to end: its exit code, or 128 + the signal that
  // ended it; nullopt when it still runs at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void read_output(int fd, bool is_stdout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_partial_;
  std::vector<std::string> lines_;
  std::string stderr_;
  int open_streams_ = 2;                   // readers that have not yet seen the end
  std::atomic<bool> stop_reading_{false};  // set when the readers must give up
  std::thread stdout_reader_, stderr_reader_;
};

}  // namespace tamsel::test
