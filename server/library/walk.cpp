/*
 * Lists the music tree one directory at a time from a stack of directories still to list, which
 * the constructor seeds with the root. Each list_next pops the most recently pushed directory,
 * reads its entries (names starting with '.' passed over), and sorts them: subdirectories not seen
 * before by device and inode go on the stack, cover-named images compete for the folder cover,
 * audio-named files are appended to the caller's vector, and regular playlist files are kept.
 * Every file appended for that directory then gets the chosen cover and is sorted by path. Listing
 * failures go to unlisted_ and the skipped-folder count.
 */
#include "library/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "index/audio_format.h"
#include "library/safe_open.h"

namespace tamsel::player {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The rank of a name as a folder cover (lower is better), or -1.
int cover_rank(std::string_view name) {
  const std::string lowered = lower(name);
  // The last dot splits stem from extension: "Folder.JPG" gives stem "folder" and ext "jpg", rank
  // 1, while "cover.tar.jpg" has stem "cover.tar" and ranks -1, as does a name with no dot.
  const size_t dot = lowered.rfind('.');
  if (dot == std::string::npos) return -1;
  const std::string stem = lowered.substr(0, dot);
  const std::string ext = lowered.substr(dot + 1);
  const bool image = ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "gif";
  if (!image) return -1;
  if (stem == "cover") return 0;
  if (stem == "folder") return 1;
  return -1;
}

// A directory entry's type, with symbolic links followed; the stat is
// filled when it had to be taken to tell.
struct entry_type {
  unsigned char type = DT_UNKNOWN;  // DT_DIR, DT_REG, or DT_UNKNOWN for the rest
  bool have_stat = false;
  struct stat st {};
};

entry_type type_of(int dir_fd, const dirent* entry) {
  entry_type out;
  out.type = entry->d_type;
  // Only entries whose d_type cannot be trusted to say what they are (unknown, or a link) are
  // stat'ed; fstatat with flags 0 follows the link to its target.
  if (out.type == DT_UNKNOWN || out.type == DT_LNK) {
    // Follows symbolic links: a loop or a dangling link fails here.
    if (::fstatat(dir_fd, entry->d_name, &out.st, 0) == 0) {
      out.have_stat = true;
      out.type = S_ISDIR(out.st.st_mode) ? DT_DIR : S_ISREG(out.st.st_mode) ? DT_REG : DT_UNKNOWN;
    } else {
      // have_stat stays false here, which file_at reads as a broken link or loop.
      out.type = DT_UNKNOWN;
    }
  }
  return out;
}

// The best folder cover among a directory's entries.
class cover_choice {
 public:
  // True when `name` is an image named as a cover (then it is no audio file).
  bool consider(const char* name, unsigned char type) {
    const int rank = cover_rank(name);
    if (rank < 0 || type != DT_REG) return false;
    // best_rank_ starts at 99, so the first match always wins; at equal rank the byte-wise smaller
    // name wins, so "Cover.jpg" beats "cover.png".
    if (rank < best_rank_ || (rank == best_rank_ && best_name_ > name)) {
      best_rank_ = rank;
      best_name_ = name;
    }
    // True even when this name does not win, so every cover-named regular image stays out of the
    // audio list.
    return true;
  }
  std::optional<std::string> path_in(const std::string& dir) const {
    if (best_name_.empty()) return std::nullopt;
    return dir + "/" + best_name_;
  }

 private:
  int best_rank_ = 99;
  std::string best_name_;
};

// An audio-named file, with its size and mtime when it is a regular file,
// else why not.
found_file file_at(int dir_fd, const std::string& dir, const dirent* entry, entry_type& type) {
  const char* name = entry->d_name;
  found_file file;
  file.path = dir + "/" + name;
  // Reuses the stat type_of took, else stats now; the S_ISREG check also catches an entry replaced
  // between readdir and the stat.
  if (type.type == DT_REG && (type.have_stat || ::fstatat(dir_fd, name, &type.st, 0) == 0) &&
      S_ISREG(type.st.st_mode)) {
    file.regular = true;
    file.size = type.st.st_size;
    file.mtime_ns = mtime_ns(type.st);
    file.device = static_cast<int64_t>(type.st.st_dev);
    file.inode = static_cast<int64_t>(type.st.st_ino);
  } else {
    file.problem = type.type == DT_UNKNOWN && !type.have_stat ? "a broken link or link loop"
                   : entry->d_type == DT_FIFO                 ? "a FIFO, not a file"
                                                              : "not a regular file";
  }
  return file;
}

}  // namespace

bool is_playlist_name(std::string_view name) {
  auto ends_with = [name](std::string_view ext) {
    // A name that is only the extension, such as ".m3u", does not count; only ASCII capitals are
    // folded, so "Mix.M3U8" matches ".m3u8".
    if (name.size() <= ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
      const char c = name[name.size() - ext.size() + i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != ext[i]) return false;
    }
    return true;
  };
  return ends_with(".m3u") || ends_with(".m3u8");
}

tree_walk::tree_walk(const std::string& root, std::function<void(const std::string&)> on_directory)
    : on_directory_(std::move(on_directory)) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    root_missing_ = errno == ENOENT || errno == ENOTDIR || !S_ISDIR(st.st_mode);
    if (!root_missing_) unlisted(root, errno);
    return;
  }
  root_listed_ = true;
  // The root is marked visited first, so a link back to it inside the tree is not listed again.
  visited_.insert({st.st_dev, st.st_ino});
  pending_.push_back({root, 0});
}

void tree_walk::skip_folder(const std::string& dir, const std::string& why) {
  // Every skipped folder is counted, but only the first one's reason is kept.
  if (skipped_folders_++ == 0) first_skipped_folder_ = dir + ": " + why;
}

void tree_walk::unlisted(const std::string& dir, int error) {
  unlisted_.push_back(dir);
  skip_folder(dir, std::strerror(error));
}

bool tree_walk::list_next(std::vector<found_file>* files) {
  if (pending_.empty()) return false;
  auto [dir, depth] = std::move(pending_.back());
  pending_.pop_back();
  list(dir, depth, files);
  return true;
}

void tree_walk::list(const std::string& dir, size_t depth, std::vector<found_file>* files) {
  const int fd = open_long_path(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Gone or no longer a directory since it was queued: not recorded as unlisted.
    if (errno != ENOENT && errno != ENOTDIR) unlisted(dir, errno);
    return;
  }
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    unlisted(dir, errno);
    ::close(fd);
    return;
  }
  if (on_directory_) on_directory_(dir);
  // This directory's files start here, so the cover and the sort below touch only them.
  const size_t first = files->size();
  std::vector<std::string> subdirectories;
  cover_choice cover;
  while (dirent* entry = ::readdir(handle)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // ".", "..", and hidden files and folders
    entry_type type = type_of(fd, entry);
    if (type.type == DT_DIR) {
      // A plain DT_DIR entry has no stat yet, and its device and inode are needed for the visited
      // set; a failing stat drops it silently.
      if (!type.have_stat && ::fstatat(fd, name, &type.st, 0) != 0) continue;
      // The root has depth 0: listing a folder at depth 2047 skips all its subfolders, whose depth
      // would be 2048.
      if (depth + 1 >= kMaxDepth) {
        skip_folder(dir + "/" + name,
                    "nested deeper than " + std::to_string(kMaxDepth) + " folders");
        continue;
      }
      if (!visited_.insert({type.st.st_dev, type.st.st_ino}).second) continue;  // seen: a loop
      subdirectories.emplace_back(name);
    } else if (!cover.consider(name, type.type) && format_from_name(name)) {
      files->push_back(file_at(fd, dir, entry, type));
    } else if (type.type == DT_REG && is_playlist_name(name) &&
               playlist_files_.size() < kMaxPlaylistFiles) {
      playlist_files_.push_back(dir + "/" + name);
    }
  }
  ::closedir(handle);
  const std::optional<std::string> cover_file = cover.path_in(dir);
  for (size_t i = first; i < files->size(); ++i) (*files)[i].cover_file = cover_file;
  std::sort(files->begin() + static_cast<std::ptrdiff_t>(first), files->end(),
            [](const found_file& a, const found_file& b) { return a.path < b.path; });
  // Last pushed, first listed: the subfolders in name order.
  std::sort(subdirectories.rbegin(), subdirectories.rend());
  // Reverse-sorted, names are pushed in descending order: for a, b, c, a is popped next and its
  // own subfolders go above b, giving depth-first name order.
  for (std::string& name : subdirectories) pending_.push_back({dir + "/" + name, depth + 1});
}

}  // namespace tamsel::player
