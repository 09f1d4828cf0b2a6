#include "library/safe_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamsel::player {
namespace {

int keep_if_regular(int fd, struct stat* st, std::string* why) {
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

int open_regular_file(const std::string& path, struct stat* st, std::string* why) {
  return keep_if_regular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY), st,
                         why);
}

int open_regular_file_at(int dir_fd, const char* name, struct stat* st, std::string* why) {
  return keep_if_regular(
      ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW), st, why);
}

bool make_private_directories(const std::string& path, std::string* err) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *err = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = path + ": not a directory";
    return false;
  }
  return true;
}

}  // namespace tamsel::player
