#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "eventually.h"

extern char** environ;

namespace tamsel::test {
namespace {

using namespace std::chrono_literals;

// A stream of the child: /dev/null, ours, or a descriptor of ours.
void set_stream(posix_spawn_file_actions_t* actions, int child_fd, int choice) {
  if (choice == kDevNull) {
    posix_spawn_file_actions_addopen(actions, child_fd, "/dev/null",
                                     child_fd == 0 ? O_RDONLY : O_WRONLY, 0);
  } else if (choice == kSameAsStdout) {
    posix_spawn_file_actions_adddup2(actions, 1, child_fd);
  } else if (choice != kInherit) {
    // dup2 leaves the copy open across exec (and a descriptor that already
    // has the number loses its close-on-exec flag).
    posix_spawn_file_actions_adddup2(actions, choice, child_fd);
  }
}

int decode_status(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

std::vector<std::string> environment_with(const env_changes& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  return entries;
}

pid_t spawn_child(const child_options& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn_child: no program");
  std::vector<std::string> env_strings = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  set_stream(&actions, 0, options.stdin_fd);
  set_stream(&actions, 1, options.stdout_fd);
  set_stream(&actions, 2, options.stderr_fd);
  for (const auto& [ours, theirs] : options.pass_fds) {
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  }
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
  return pid;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  eventually(
      [&] {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) status = decode_status(raw);
        // Ended, or not ours to wait for; an interrupted wait is tried again.
        return done == pid || (done < 0 && errno != EINTR);
      },
      timeout, 5ms);
  return status;
}

void stop_child(pid_t pid, int signal, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  if (!wait_child(pid, grace)) {
    ::kill(pid, SIGKILL);
    wait_child(pid, 5s);
  }
}

command_result run_child(child_options options, std::chrono::milliseconds timeout) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
  }
  options.stdout_fd = out[1];
  pid_t pid = -1;
  try {
    pid = spawn_child(options);
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);

  // Its output until it closes its end (or the time is up), then its end.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    0ms);
  };
  command_result result;
  for (;;) {
    const auto wait = left();
    if (wait == 0ms) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::optional<int> status = wait_child(pid, left());
  if (status) {
    result.status = *status;
  } else {
    ::kill(pid, SIGKILL);
    wait_child(pid, 5s);
  }
  return result;
}

}  // namespace tamsel::test
