/*
 * Starts a program with fork and execve, with standard input on /dev/null and output and error on
 * two pipes. Two reader threads drain those pipes into state guarded by mutex_. The stdout reader
 * splits text into lines and wakes waiters through changed_, and the stderr reader keeps the text
 * whole. wait_exit reaps the child, then gives the readers up to two seconds to reach end of
 * stream. The destructor kills a child still running, sets stop_reading_ and joins both readers.
 */
#include "launcher_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "eventually.h"
#include "subprocess.h"

namespace tamsel::test {

env_changes home_environment(const std::string& home) {
  env_changes env{{"HOME", home}};
  for (const auto& [name, folder] : {std::pair{"XDG_DATA_HOME", "/data"},
                                     {"XDG_CACHE_HOME", "/cache"},
                                     {"XDG_CONFIG_HOME", "/config"}}) {
    // Each folder is made before its variable points at it; e.g. home "/tmp/h" gives
    // XDG_CACHE_HOME "/tmp/h/cache".
    std::filesystem::create_directories(home + folder);
    env[name] = home + folder;
  }
  return env;
}

launcher_process::launcher_process(const process_options& options) {
  // The environment strings and their pointers are built before fork, because the child must not
  // allocate.
  std::vector<std::string> env_strings = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // All three pipes are close-on-exec, so the program keeps none of the parent's ends. dup2 gives
  // the child copies on 1 and 2 without that flag.
  int out[2], err[2], exec_error[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(exec_error, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  std::string program = options.program;
  // The program path is its own argv[0], with no other arguments.
  char* argv[] = {program.data(), nullptr};
  const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  // Taken before fork, so the child can tell whether its parent died before prctl took effect.
  const pid_t parent = ::getpid();

  // fork and exec rather than posix_spawn, for PR_SET_PDEATHSIG: the child
  // is killed when the thread that started it ends, so a test killed outright
  // (a ctest timeout) takes its launcher with it. Between fork and exec only
  // async-signal-safe calls.
  pid_ = ::fork();
  if (pid_ == 0) {
    int failed = 0;
    // A parent that ended between fork and prctl would send no death signal, so a changed parent
    // pid makes the child exit.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(127);
    // Default signal handling and nothing blocked, as from a terminal,
    // whatever the test runner has set.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    // Any setup failure is reported back the same way an exec failure is, as the child's errno.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
        (working_dir != nullptr && ::chdir(working_dir) != 0)) {
      failed = errno;
    } else {
      ::execve(program.c_str(), argv, envp.data());
      failed = errno;
    }
    // The parent learns the cause from this write, so exit code 127 itself is never looked at.
    [[maybe_unused]] ssize_t n = ::write(exec_error[1], &failed, sizeof failed);
    _exit(127);
  }
  // errno is saved right after fork, before the closes below can change it.
  const int fork_error = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec_error[1]);
  // The error pipe closes unread when exec succeeds.
  int error = pid_ < 0 ? fork_error : 0;
  // A full read means the child failed and is about to exit; it is reaped here so no zombie stays.
  if (pid_ > 0 && ::read(exec_error[0], &error, sizeof error) == sizeof error) {
    ::waitpid(pid_, nullptr, 0);  // it exits at once
  }
  ::close(exec_error[0]);
  if (error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  // The readers start only after the parent's write ends are closed, so each sees end of stream
  // once every holder of the child's ends has closed them.
  stdout_reader_ = std::thread(&launcher_process::read_output, this, out[0], true);
  stderr_reader_ = std::thread(&launcher_process::read_output, this, err[0], false);
}

launcher_process::~launcher_process() {
  // A set status_ means wait_exit already reaped the child; otherwise it is killed and reaped,
  // with up to 10 s allowed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  // A grandchild may still hold the pipes open; the readers do not wait for it.
  stop_reading_ = true;
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void launcher_process::read_output(int fd, bool is_stdout) {
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A 100 ms wake lets a reader notice stop_reading_ while the pipe stays open. It stops only
    // when the pipe is quiet, so output already queued is read first.
    int ready = ::poll(&p, 1, 100);
    if (ready == 0) {
      if (stop_reading_) break;
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // 0 means end of stream; an error also ends the reader.
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      stderr_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // A line may span chunks, so text after the last newline waits. E.g. the chunks "ab" and
    // "c\nd" give the line "abc" and keep "d".
    stdout_partial_.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = stdout_partial_.find('\n')) != std::string::npos) {
      lines_.push_back(stdout_partial_.substr(0, newline));
      stdout_partial_.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Text with no final newline still becomes a line at the end.
  if (is_stdout && !stdout_partial_.empty()) {
    lines_.push_back(stdout_partial_);
    stdout_partial_.clear();
  }
  // wait_exit waits for this count to reach 0.
  --open_streams_;
  changed_.notify_all();
}

bool launcher_process::wait_for_lines(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so this returns at once when enough lines are already there.
  return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

bool launcher_process::wait_for_line_containing(const std::string& text,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Every line is searched on each wake, including those seen before.
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> launcher_process::lines() {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so the caller holds a snapshot while the readers keep appending.
  return lines_;
}

std::string launcher_process::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool launcher_process::wait_until_catching(int signal, std::chrono::milliseconds timeout) {
  const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
  return eventually(
      [&] {
        std::ifstream in(status_file);
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("SigCgt:", 0) != 0) continue;
          // SigCgt is a hex mask in which bit n-1 stands for signal n; e.g. SIGTERM, 15, is bit
          // 14, 0x4000. Once the process is gone the file no longer opens, and the check gives
          // false.
          const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
          if (caught & (1ull << (signal - 1))) return true;
        }
        return false;
      },
      timeout);
}

void launcher_process::send_signal(int signal) {
  // After the child is reaped its pid may belong to another process, so no signal is sent then.
  if (!status_) ::kill(pid_, signal);
}

std::optional<int> launcher_process::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // A nullopt result leaves status_ empty, so a later call waits again.
  status_ = wait_child(pid_, timeout);
  if (status_) {
    // Let the readers take in the last output.
    std::unique_lock lock(mutex_);
    // This waits for the streams to end rather than for the pid. A grandchild that holds the pipes
    // keeps the readers going, so the wait is capped at 2 s.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return open_streams_ == 0; });
  }
  return status_;
}

}  // namespace tamsel::test
