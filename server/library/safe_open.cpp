/*
 * Opens library files read-only without blocking, keeps only regular files, and creates private
 * folders. open_long_path reaches paths longer than PATH_MAX by opening the leading folders a
 * piece at a time and chaining openat from each to the next. Both open_regular_file functions pass
 * their descriptor to keep_if_regular, which checks it with fstat and closes it on any failure.
 */
#include "library/safe_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tamsel::player {
namespace {

int keep_if_regular(int fd, struct stat* st, std::string* why, bool* gone = nullptr) {
  // Computed first, while errno still holds the open's error; ENOENT or ENOTDIR means the path
  // names nothing.
  if (gone != nullptr) *gone = fd < 0 && (errno == ENOENT || errno == ENOTDIR);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *why = S_ISFIFO(st->st_mode) ? "a FIFO, not a file" : "not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int open_long_path(const std::string& path, int flags) {
  int dir = AT_FDCWD;
  size_t pos = 0;
  while (path.size() - pos >= PATH_MAX) {
    // rfind from pos+PATH_MAX-1 keeps each piece under PATH_MAX: for a 5000-byte path whose last
    // slash in reach sits at 4000, bytes 0–3999 are opened first and the rest relative to them.
    const size_t cut = path.rfind('/', pos + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= pos) {
      if (dir != AT_FDCWD) ::close(dir);
      errno = ENAMETOOLONG;  // a single name that long: no file system has one
      return -1;
    }
    const std::string piece = path.substr(pos, cut - pos);
    const int next = ::openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // close may change errno, so the openat error is kept for the caller.
    const int saved = errno;
    if (dir != AT_FDCWD) ::close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
    pos = cut + 1;
  }
  const int fd = ::openat(dir, path.c_str() + pos, flags);
  const int saved = errno;
  if (dir != AT_FDCWD) ::close(dir);
  errno = saved;
  return fd;
}

int open_regular_file(const std::string& path, struct stat* st, std::string* why, bool* gone) {
  return keep_if_regular(open_long_path(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY), st,
                         why, gone);
}

int open_regular_file_at(int dir_fd, const char* name, struct stat* st, std::string* why) {
  return keep_if_regular(
      ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW), st, why);
}

bool make_private_directories(const std::string& path, std::string* err) {
  // Each prefix ending before a '/' is made, then the whole path; EEXIST is accepted, so existing
  // folders keep their mode.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *err = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  // mkdir reports EEXIST for an existing plain file too, so only this stat catches it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = path + ": not a directory";
    return false;
  }
  return true;
}

}  // namespace tamsel::player
