/*
 * Names, reads and atomically replaces the text file of id marks kept beside the index.
 */
#include "index/id_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tamsel::player {

std::string id_marks_path(const std::string& index_path) {
  return index_path + ".ids";
}

id_marks read_id_marks(const std::string& path) {
  id_marks marks;
  std::ifstream in(path);
  std::string key;
  int64_t value = 0;
  // Reads key and value pairs until the first one that fails to parse. Unknown keys and negative
  // values are skipped, and a key seen twice keeps its last value.
  while (in >> key >> value) {
    if (value < 0) continue;
    if (key == "tracks") marks.tracks = value;
    if (key == "albums") marks.albums = value;
  }
  return marks;
}

bool write_id_marks(const std::string& path, const id_marks& marks, std::string* err) {
  const std::string text =
      "tracks " + std::to_string(marks.tracks) + "\nalbums " + std::to_string(marks.albums) + "\n";
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  // errno is saved before close, which may change it, so a failed write or fsync reports its own
  // error while a failed rename reports the rename's.
  const int saved = errno;
  ::close(fd);
  // On either failure the temporary file is removed and the old file at `path` stays as it was.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *err = path + ": " + std::strerror(written ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace tamsel::player
