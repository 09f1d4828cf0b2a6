#include "http/file_watch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace tamsel {

struct file_watch::entry {
  int socket = -1;
  int file = -1;  // the duplicate, owned
  uint64_t end = 0;
  bool stopped = false;  // under the mutex

  ~entry() {
    if (file >= 0) ::close(file);
  }
};

namespace {

// Whether `file` still holds byte `end - 1`.
bool still_whole(int file, uint64_t end) {
  struct stat st {};
  if (::fstat(file, &st) != 0 || static_cast<uint64_t>(st.st_size) < end) return false;
  char byte;
  return ::pread(file, &byte, 1, static_cast<off_t>(end - 1)) == 1;
}

std::string path_of(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "a file";
}

}  // namespace

file_watch::file_watch(std::chrono::milliseconds period, http_log_function log)
    : period_(period), log_(log), watcher_([this] { watch(); }) {}

file_watch::~file_watch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

file_watch::handle file_watch::start(int socket, int file, uint64_t end) {
  if (end == 0) return nullptr;
  auto h = std::make_shared<entry>();
  h->socket = socket;
  h->end = end;
  h->file = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (h->file < 0) return nullptr;
  bool wake;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(h);
    // Only a watcher asleep with nothing to watch waits for this; waking it
    // for every reply would cost a system call and a context switch each.
    wake = idle_;
    idle_ = false;
  }
  if (wake) changed_.notify_all();
  return h;
}

void file_watch::stop(const handle& h) {
  if (h == nullptr) return;
  std::lock_guard lock(mutex_);
  h->stopped = true;
  entries_.erase(std::remove(entries_.begin(), entries_.end(), h), entries_.end());
}

void file_watch::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // idle_ is set each time it goes to sleep: a start that found it set
    // clears it, and the entry may be gone again when it wakes.
    while (!stopping_ && entries_.empty()) {
      idle_ = true;
      changed_.wait(lock);
    }
    idle_ = false;
    if (stopping_) return;
    if (changed_.wait_for(lock, period_, [this] { return stopping_; })) return;
    // Check a copy, unlocked; each entry's duplicate stays open while the
    // copy holds it.
    const std::vector<handle> checked = entries_;
    lock.unlock();
    std::vector<handle> short_ones;
    for (const handle& h : checked) {
      if (!still_whole(h->file, h->end)) short_ones.push_back(h);
    }
    lock.lock();
    for (const handle& h : short_ones) {
      if (h->stopped) continue;  // the reply ended meanwhile: its socket may be gone
      ::shutdown(h->socket, SHUT_RDWR);
      h->stopped = true;
      entries_.erase(std::remove(entries_.begin(), entries_.end(), h), entries_.end());
      if (log_ != nullptr) {
        log_(TAMSEL_LOG_WARNING, "http server: " + path_of(h->file) +
                                     " is shorter than its reply promised (" +
                                     std::to_string(h->end) + " bytes); the connection was closed");
      }
    }
  }
}

}  // namespace tamsel
