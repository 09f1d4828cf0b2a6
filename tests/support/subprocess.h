// Outside programs the tests start (Xvfb, weston, dbus-daemon, xdotool,
// playerctl, gst-launch-1.0, cmake...): started with posix_spawn, their
// standard streams and environment chosen, every wait for them bounded.
// (The launcher itself is started by launcher_process, which must fork to
// tie the child's life to the test's.)
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsel::test {

// Changes to an environment: a value sets the variable, nullopt unsets it.
using env_changes = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` made, as NAME=VALUE strings.
std::vector<std::string> environment_with(const env_changes& changes);

// Where a child's standard stream goes, besides a descriptor of ours.
inline constexpr int kDevNull = -1;       // /dev/null
inline constexpr int kInherit = -2;       // this process's own stream
inline constexpr int kSameAsStdout = -3;  // standard error only: with standard output

struct child_options {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  env_changes env;                // on top of this process's environment
  std::string working_dir;        // empty: this process's
  int stdin_fd = kDevNull;
  int stdout_fd = kDevNull;
  int stderr_fd = kDevNull;
  // Further descriptors handed over: (ours, the number the child sees).
  std::vector<std::pair<int, int>> pass_fds;
};

// Starts a child with every signal at its default and none blocked, as
// from a terminal, whatever the test runner set. Throws std::runtime_error
// naming the program when it cannot be started.
pid_t spawn_child(const child_options& options);

// Waits up to `timeout` for the child `pid` to end and reaps it: its exit
// code, or 128 + the signal that ended it; nullopt when it still runs (or is
// not a child of ours).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

// Ends the child `pid`: `signal`, then SIGKILL when it has not ended within
// `grace`; reaped either way.
void stop_child(pid_t pid, int signal = SIGTERM,
                std::chrono::milliseconds grace = std::chrono::seconds(5));

struct command_result {
  int status = -1;     // exit code, 128 + signal, or -1 when it could not run or timed out
  std::string output;  // standard output (and standard error, when sent there)
};

// Runs a child to its end with its standard output collected (the given
// stdout_fd is replaced); killed when it has not ended within `timeout`.
// Throws as spawn_child does.
command_result run_child(child_options options, std::chrono::milliseconds timeout);

}  // namespace tamsel::test
