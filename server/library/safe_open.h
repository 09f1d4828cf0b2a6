// Opening a file of the library for reading without ever blocking on it,
// and making the backend's own folders.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tamsel::player {

// Opens `path` (of any length, see open_long_path) read-only and
// close-on-exec, and keeps it only when it is a
// regular file. O_NONBLOCK makes opening a FIFO (or a device) return at once
// instead of waiting for a writer; fstat on the open descriptor then tells
// what it really is, so a file swapped after a directory listing is caught
// too. Returns the descriptor and fills `*st`, or -1 with a short reason;
// `*gone` (when given) then tells whether the path names nothing (any more).
int open_regular_file(const std::string& path, struct stat* st, std::string* why,
                      bool* gone = nullptr);

// The same, relative to an open directory, never following a symbolic link
// in the last component.
int open_regular_file_at(int dir_fd, const char* name, struct stat* st, std::string* why);

// mkdir -p, each folder made private to the user (the index and the user's
// data list the user's files). False with a short reason, also when `path`
// exists but is no folder.
bool make_private_directories(const std::string& path, std::string* err);

// open(2), also for a path longer than PATH_MAX (4096 bytes), which the
// kernel refuses in one piece: the folders leading to it are then opened a
// piece at a time, each shorter than PATH_MAX, relative to the one before.
// Symbolic links are followed as open(2) follows them.
int open_long_path(const std::string& path, int flags);

// A stat time as nanoseconds since the epoch.
inline long long mtime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace tamsel::player
