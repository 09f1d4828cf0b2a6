// Noticing changes under MUSIC_DIR while the player runs, with inotify: every
// directory the scanner lists is watched (so new subdirectories are, from the
// scan their creation triggers). Events are only a hint "something changed";
// the scan that follows finds out what, so a lost or overflowing event queue
// costs nothing but a rescan.
#pragma once

#include <string>

namespace tamsel::player {

class library_watch {
 public:
  library_watch();
  ~library_watch();
  library_watch(const library_watch&) = delete;
  library_watch& operator=(const library_watch&) = delete;

  // False when inotify is unavailable; `error()` says why.
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Watches one directory. The first failure (the per-user watch limit, most
  // likely) is kept in `error()`; later ones are silent.
  void add_directory(const std::string& path);

  // Waits up to `timeout_ms` (-1: for ever) for a change or for `wake_fd` to
  // become readable. Returns true when a change arrived; the queued events
  // are read and dropped. `*woken` tells whether `wake_fd` was readable.
  bool wait(int timeout_ms, int wake_fd, bool* woken);

 private:
  int fd_ = -1;
  std::string error_;
  bool reported_ = false;
};

}  // namespace tamsel::player
