#include "library/library.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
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
//
// The I/O priority's values are the kernel's ABI (linux/ioprio.h), written
// out here: that header's newer versions hold an inline function with a
// parameter named `class`, which no C++ compiler takes.
void lower_this_threads_priority() {
  constexpr int kNice = 10;
  constexpr int kWhoProcess = 1;       // IOPRIO_WHO_PROCESS: a thread, by its id
  constexpr int kClassShift = 13;      // IOPRIO_CLASS_SHIFT
  constexpr int kClassBestEffort = 2;  // IOPRIO_CLASS_BE
  constexpr int kLowestBestEffort = 7;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice);
  ::syscall(SYS_ioprio_set, kWhoProcess, tid,
            (kClassBestEffort << kClassShift) | kLowestBestEffort);
}

}  // namespace

library::library(player_settings settings, const tamsel_host* host)
    : settings_(std::move(settings)), host_(host), music_dirs_(settings_.music_dirs) {}

std::vector<std::string> library::music_dirs() const {
  std::lock_guard<std::mutex> lock(music_dirs_mutex_);
  return music_dirs_;
}

void library::set_music_dirs(std::vector<std::string> dirs) {
  {
    std::lock_guard<std::mutex> lock(music_dirs_mutex_);
    if (dirs == music_dirs_) return;
    music_dirs_ = std::move(dirs);
  }
  // The scan under way walks the folders it started with: it ends at its
  // next file, and the rescan asked for walks the new ones.
  if (keeps_index_) abort_scan_ = true;
  request_rescan();
}

library::~library() {
  stop(-1);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool library::start(std::string* err, bool scan_now) {
  if (!make_private_directories(settings_.index_dir, err)) {
    *err = "INDEX_DIR: " + *err;
    return false;
  }
  index_path_ = index_path(settings_.index_dir);
  const std::string lock_path = index_path_ + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    *err = "cannot open " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  if (!take_index(err)) {
    if (!err->empty()) return false;
    // Another player keeps the index: this one serves it until that one ends.
    scan_now = false;
  }
  readers_ = std::make_unique<index_reader_pool>(index_path_);
  covers_ = std::make_unique<cover_cache>(settings_.index_dir + "/covers");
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

bool library::take_index(std::string* err) {
  err->clear();
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return false;
  try {
    std::string rebuilt_because;
    writer_db_ = open_index_for_writing(index_path_, &rebuilt_because);
    if (!rebuilt_because.empty()) {
      log(TAMSEL_LOG_WARNING,
          "library: the index is made anew (" + rebuilt_because + "), and the scan fills it again");
    }
  } catch (const std::exception& e) {  // SQLite's errors, or ICU's
    ::flock(lock_fd_, LOCK_UN);
    *err = std::string("cannot open the library index: ") + e.what();
    return false;
  }
  keeps_index_ = true;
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
  if (keeps_index_) progress_.scanning = true;  // so a poll right after the request sees it
  wake();
}

bool library::stop(int timeout_ms) {
  if (!thread_.joinable()) return true;
  stop_ = true;
  abort_scan_ = true;
  wake();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running_ && (timeout_ms < 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (running_) return false;
  thread_.join();
  return true;
}

void library::report_damage(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    counter_.reset();
  }
  note_damage(reason);
}

void library::note_damage(const std::string& reason) {
  // Empty answers while this player's thread rebuilds the index (it says
  // when it is done); another player's index is that player's to rebuild,
  // and is tried again after a second.
  readers_->index_unavailable(std::chrono::seconds(keeps_index_ ? 10 : 1));
  if (!keeps_index_) return;
  {
    std::lock_guard<std::mutex> lock(damage_mutex_);
    if (damage_.empty()) damage_ = reason.empty() ? "damaged" : reason;
  }
  abort_scan_ = true;
  wake();
}

library_status library::status() {
  library_status s;
  s.scanning = progress_.scanning;
  s.files_seen = progress_.files_seen;
  s.files_done = progress_.files_done;
  s.skipped = counts().unreadable;
  s.revision = progress_.revision;
  return s;
}

library_counts library::counts() {
  // One connection of its own tells whether the index changed since the
  // figures were counted (PRAGMA data_version changes with every commit of
  // any other connection, this process's scanner or another player's), and
  // counts them again when it did.
  std::lock_guard<std::mutex> lock(counts_mutex_);
  try {
    if (counter_ == nullptr) {
      counter_ = std::make_unique<index_reader>(index_path_);
      if (!counter_->has_tables()) {
        counter_.reset();
        return {};
      }
      counts_version_ = -1;
    }
    const int64_t version = counter_->data_version();
    if (version != counts_version_) {
      counts_ = counter_->counts();
      // Another player's commits are this player's revisions too.
      if (counts_version_ != -1 && !keeps_index_) progress_.revision.fetch_add(1);
      counts_version_ = version;
    }
    return counts_;
  } catch (const sqlite_error& e) {
    counter_.reset();
    if (e.damaged()) note_damage(e.what());
    return {};
  }
}

void library::log(tamsel_log_level level, const std::string& message) const {
  if (host_ != nullptr && host_->log != nullptr) host_->log(host_, level, message.c_str());
}

void library::check_index() {
  try {
    const std::string problem = quick_check(*writer_db_);
    if (!problem.empty()) {
      rebuild("damaged: " + problem);
      return;
    }
    if (sort_keys_outdated(*writer_db_)) {
      remake_sort_keys(*writer_db_);
      progress_.revision.fetch_add(1);
    }
  } catch (const sqlite_error& e) {
    if (e.damaged()) {
      rebuild(std::string("damaged: ") + e.what());
    } else {
      log(TAMSEL_LOG_ERROR, std::string("library: cannot check the index: ") + e.what());
    }
  } catch (const std::exception& e) {
    log(TAMSEL_LOG_ERROR, std::string("library: cannot remake the index's sort keys: ") + e.what());
  }
}

void library::rebuild_if_damaged(const std::string& reason) {
  // What a reader found may be gone by now: a request that read the index
  // just before it was rebuilt reports what was mended already. The check
  // reads the file itself, not pages this connection holds in memory.
  std::string problem;
  try {
    sqlite3_db_release_memory(writer_db_->get());
    problem = quick_check(*writer_db_);
  } catch (const sqlite_error& e) {
    problem = e.what();
  }
  if (problem.empty()) {
    readers_->index_available();
    return;
  }
  rebuild("damaged: " + reason);
}

void library::rebuild(const std::string& reason) {
  readers_->index_unavailable(std::chrono::seconds(10));
  try {
    rebuild_index(*writer_db_, index_path_);
    log(TAMSEL_LOG_WARNING,
        "library: the index is made anew (" + reason + "), and the scan fills it again");
  } catch (const std::exception& e) {
    log(TAMSEL_LOG_ERROR, std::string("library: cannot rebuild the damaged index: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    counter_.reset();
  }
  readers_->index_available();
  progress_.revision.fetch_add(1);
  rescan_requested_ = true;
  progress_.scanning = true;
}

std::vector<std::string> library::playlist_files() const {
  std::lock_guard<std::mutex> lock(playlist_files_mutex_);
  return playlist_files_;
}

void library::scan_once(library_watch& watch) {
  progress_.scanning = true;
  abort_scan_ = stop_.load();
  try {
    index_writer writer(*writer_db_);
    scan_hooks hooks;
    hooks.stop = &abort_scan_;
    hooks.on_directory = [&watch](const std::string& dir) { watch.add_directory(dir); };
    hooks.on_reader_thread = lower_this_threads_priority;
    const scan_outcome outcome = scan_library(writer, music_dirs(), progress_, hooks);
    if (!outcome.stopped) {
      std::lock_guard<std::mutex> lock(playlist_files_mutex_);
      playlist_files_ = outcome.playlist_files;
    }
    if (outcome.skipped_folders > 0) {
      log(TAMSEL_LOG_WARNING, "library: skipped " + std::to_string(outcome.skipped_folders) +
                                  " folder(s), first " + outcome.first_skipped_folder);
    }
    if (outcome.newly_unreadable > 0) {
      log(TAMSEL_LOG_WARNING, "library: skipped " + std::to_string(outcome.newly_unreadable) +
                                  " unreadable file(s), first " + outcome.first_problem);
    }
  } catch (const sqlite_error& e) {
    if (e.damaged()) {
      std::lock_guard<std::mutex> lock(damage_mutex_);
      if (damage_.empty()) damage_ = e.what();
    } else {
      log(TAMSEL_LOG_ERROR, std::string("library: the scan failed: ") + e.what());
    }
  } catch (const std::exception& e) {
    log(TAMSEL_LOG_ERROR, std::string("library: the scan failed: ") + e.what());
  }
}

void library::wait_to_take_index(library_watch& watch, std::string* last_error) {
  // A player that does not keep the index tries again this often to take it
  // over (the other player may have ended).
  constexpr int kRetryMs = 1000;
  std::string err;
  if (take_index(&err)) {
    check_index();
    rescan_requested_ = true;
    return;
  }
  if (!err.empty() && err != *last_error) log(TAMSEL_LOG_ERROR, "library: " + err);
  *last_error = err;
  bool woken = false;
  watch.wait(kRetryMs, wake_fd_, &woken);
  if (woken) {
    uint64_t count;
    [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
  }
}

void library::run() {
  lower_this_threads_priority();
  if (keeps_index_) check_index();
  library_watch watch;
  if (!watch.ok()) log(TAMSEL_LOG_WARNING, "library: changes are not noticed: " + watch.error());
  bool watch_error_logged = false;
  using clock = std::chrono::steady_clock;
  // The first and last change seen since the last scan, when `changed`.
  bool changed = false;
  clock::time_point first_change{}, last_change{};
  std::string last_error;
  while (!stop_) {
    if (!keeps_index_) {
      wait_to_take_index(watch, &last_error);
      continue;
    }
    std::string damage;
    {
      std::lock_guard<std::mutex> lock(damage_mutex_);
      damage.swap(damage_);
    }
    if (!damage.empty()) {
      rebuild_if_damaged(damage);
      continue;
    }
    if (rescan_requested_.exchange(false)) {
      changed = false;
      scan_once(watch);
      if (!watch_error_logged && !watch.error().empty() && watch.ok()) {
        watch_error_logged = true;
        log(TAMSEL_LOG_WARNING, "library: " + watch.error());
      }
      if (!rescan_requested_) progress_.scanning = false;
      continue;
    }
    int timeout = -1;
    if (changed) {
      const auto now = clock::now();
      const auto quiet_end = last_change + std::chrono::milliseconds(kQuietMs);
      const auto latest = first_change + std::chrono::milliseconds(kMaxDelayMs);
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
      if (!changed) first_change = last_change;
      changed = true;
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
