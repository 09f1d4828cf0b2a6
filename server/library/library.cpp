#include "library/library.h"

#include <linux/ioprio.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "index/schema.h"
#include "index/writer.h"
#include "library/safe_open.h"
#include "library/watch.h"

namespace tamsel::player {
namespace {

// After a change, the scan waits for this much quiet, and at most this long
// from the first change, so a long copy still shows up as it goes.
constexpr int kQuietMs = 400;
constexpr int kMaxDelayMs = 3000;

// Scanning is background work: the calling thread (Linux keeps a nice value
// and an I/O priority per thread) gets a low CPU priority and the lowest
// best-effort I/O priority, so on a small machine a large first scan leaves
// the CPU and the disk to the web view, playback and the request threads
// whenever they want them; on an idle machine it runs as fast as before.
// The idle I/O class is not used: under steady I/O it could starve the scan.
// A failure leaves the defaults, which only costs smoothness.
void lower_this_threads_priority() {
  constexpr int kNice = 10;
  constexpr int kLowestBestEffort = 7;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice);
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid,
            IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kLowestBestEffort));
}

}  // namespace

library::library(player_settings settings, const tamsel_host* host)
    : settings_(std::move(settings)), host_(host) {}

library::~library() {
  stop(-1);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool library::start(std::string* err, bool scan_now) {
  if (!make_private_directories(settings_.index_dir, err)) {
    *err = "INDEX_DIR: " + *err;
    return false;
  }
  const std::string path = index_path(settings_.index_dir);
  try {
    writer_db_ = open_index_for_writing(path);
    index_writer writer(*writer_db_);
    progress_.skipped = writer.unreadable_count();
  } catch (const std::exception& e) {  // SQLite's errors, or ICU's
    *err = std::string("cannot open the library index: ") + e.what();
    return false;
  }
  readers_ = std::make_unique<index_reader_pool>(path);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  running_ = true;
  rescan_requested_ = scan_now;
  progress_.scanning = scan_now;  // the first scan begins at once
  thread_ = std::thread([this] { run(); });
  return true;
}

void library::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  }
}

void library::request_rescan() {
  rescan_requested_ = true;
  progress_.scanning = true;  // so a poll right after the request sees it
  wake();
}

bool library::stop(int timeout_ms) {
  if (!thread_.joinable()) return true;
  stop_ = true;
  wake();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running_ && (timeout_ms < 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (running_) return false;
  thread_.join();
  return true;
}

library_status library::status() const {
  library_status s;
  s.scanning = progress_.scanning;
  s.files_seen = progress_.files_seen;
  s.files_done = progress_.files_done;
  s.skipped = progress_.skipped;
  s.revision = progress_.revision;
  return s;
}

library_counts library::counts() {
  // The scanner bumps the revision after each commit, so counts made after
  // reading revision R see at least R's data: a cached figure is never older
  // than its revision says. Counting happens outside the lock; when two
  // threads count at once, the newer revision's figures stay.
  const uint64_t revision = progress_.revision.load();
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    if (counts_revision_ == revision) return counts_;
  }
  const library_counts fresh = readers_->borrow()->counts();
  std::lock_guard<std::mutex> lock(counts_mutex_);
  if (revision > counts_revision_) {
    counts_ = fresh;
    counts_revision_ = revision;
  }
  return fresh;
}

void library::log(tamsel_log_level level, const std::string& message) const {
  if (host_ != nullptr && host_->log != nullptr) host_->log(host_, level, message.c_str());
}

void library::run() {
  lower_this_threads_priority();
  try {
    if (sort_keys_outdated(*writer_db_)) {
      remake_sort_keys(*writer_db_);
      progress_.revision.fetch_add(1);
    }
  } catch (const std::exception& e) {
    log(TAMSEL_LOG_ERROR, std::string("library: cannot remake the index's sort keys: ") + e.what());
  }
  library_watch watch;
  if (!watch.ok()) log(TAMSEL_LOG_WARNING, "library: changes are not noticed: " + watch.error());
  bool watch_error_logged = false;
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> first_change, last_change;
  while (!stop_) {
    if (rescan_requested_.exchange(false)) {
      first_change.reset();
      last_change.reset();
      progress_.scanning = true;
      try {
        index_writer writer(*writer_db_);
        scan_hooks hooks;
        hooks.stop = &stop_;
        hooks.on_directory = [&watch](const std::string& dir) { watch.add_directory(dir); };
        hooks.on_reader_thread = lower_this_threads_priority;
        const scan_outcome outcome = scan_library(writer, settings_.music_dir, progress_, hooks);
        if (outcome.newly_unreadable > 0) {
          log(TAMSEL_LOG_WARNING, "library: skipped " + std::to_string(outcome.newly_unreadable) +
                                      " unreadable file(s), first " + outcome.first_problem);
        }
      } catch (const std::exception& e) {
        log(TAMSEL_LOG_ERROR, std::string("library: the scan failed: ") + e.what());
      }
      if (!watch_error_logged && !watch.error().empty() && watch.ok()) {
        watch_error_logged = true;
        log(TAMSEL_LOG_WARNING, "library: " + watch.error());
      }
      if (!rescan_requested_) progress_.scanning = false;
      continue;
    }
    int timeout = -1;
    if (last_change) {
      const auto now = clock::now();
      const auto quiet_end = *last_change + std::chrono::milliseconds(kQuietMs);
      const auto latest = *first_change + std::chrono::milliseconds(kMaxDelayMs);
      const auto due = std::min(quiet_end, latest);
      if (now >= due) {
        rescan_requested_ = true;
        continue;
      }
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1);
    }
    bool woken = false;
    if (watch.wait(timeout, wake_fd_, &woken)) {
      last_change = clock::now();
      if (!first_change) first_change = last_change;
    }
    if (woken) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    }
  }
  progress_.scanning = false;
  running_ = false;
}

}  // namespace tamsel::player
