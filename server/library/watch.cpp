/*
 * Wraps one non-blocking inotify descriptor: add_directory puts a fixed-mask watch on each folder,
 * and wait polls it together with the caller's wake descriptor, draining queued events so each
 * wait reports only whether anything changed. When inotify cannot be created, add_directory does
 * nothing and wait polls the wake descriptor alone.
 */
#include "library/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "library/safe_open.h"

namespace tamsel::player {

library_watch::library_watch() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) error_ = std::string("inotify: ") + std::strerror(errno);
}

library_watch::~library_watch() {
  if (fd_ >= 0) ::close(fd_);
}

void library_watch::add_directory(const std::string& path) {
  if (fd_ < 0) return;
  constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  int added;
  if (path.size() < PATH_MAX) {
    added = ::inotify_add_watch(fd_, path.c_str(), kMask);
  } else {
    // Too long to name in one piece: the folder is named by a descriptor.
    const int dir = open_long_path(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The /proc/self/fd path names the directory the O_PATH descriptor holds.
    added = dir < 0
                ? -1
                : ::inotify_add_watch(fd_, ("/proc/self/fd/" + std::to_string(dir)).c_str(), kMask);
    // close may change errno before the report below reads it.
    const int saved = errno;
    if (dir >= 0) ::close(dir);
    errno = saved;
  }
  // ENOENT is a folder removed since it was listed, which is not reported.
  if (added < 0 && !reported_ && errno != ENOENT) {
    reported_ = true;
    error_ = "cannot watch " + path + " for changes: " + std::strerror(errno) +
             (errno == ENOSPC ? " (the inotify watch limit, fs.inotify.max_user_watches)" : "");
  }
}

bool library_watch::wait(int timeout_ms, int wake_fd, bool* woken) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd_, POLLIN, 0}};
  const nfds_t count = fd_ >= 0 ? 2 : 1;
  *woken = false;
  int ready;
  do {
    ready = ::poll(fds, count, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // A timeout or a poll error other than EINTR reports no change and not woken.
  if (ready <= 0) return false;
  *woken = (fds[0].revents & POLLIN) != 0;
  bool changed = false;
  if (count == 2 && (fds[1].revents & POLLIN) != 0) {
    alignas(inotify_event) char buffer[16384];
    while (::read(fd_, buffer, sizeof buffer) > 0) changed = true;
  }
  return changed;
}

}  // namespace tamsel::player
