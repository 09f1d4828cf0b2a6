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

}  // namespace tamsel::player
