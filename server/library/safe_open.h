// Opening a file of the library for reading without ever blocking on it,
// and making the backend's own folders.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tamsel::player {

// Opens `path` read-only and close-on-exec, and keeps it only when it is a
// regular file. O_NONBLOCK makes opening a FIFO (or a device) return at once
// instead of waiting for a writer; fstat on the open descriptor then tells
// what it really is, so a file swapped after a directory listing is caught
// too. Returns the descriptor and fills `*st`, or -1 with a short reason.
int open_regular_file(const std::string& path, struct stat* st, std::string* why);

// The same, relative to an open directory, never following a symbolic link
// in the last component.
int open_regular_file_at(int dir_fd, const char* name, struct stat* st, std::string* why);

// mkdir -p, each folder made private to the user (the index and the user's
// data list the user's files). False with a short reason, also when `path`
// exists but is no folder.
bool make_private_directories(const std::string& path, std::string* err);

// A stat time as nanoseconds since the epoch.
inline long long mtime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace tamsel::player
