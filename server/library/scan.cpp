#include "library/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "library/safe_open.h"
#include "library/tags.h"

namespace tamsel::player {
namespace {

// Deeper trees than this are not walked: no real library nests so deep, and
// it bounds the walk whatever the file system holds.
constexpr size_t kMaxDepth = 64;
// A batch is committed when it is this big or this old, so the interface sees
// the library grow during a long first scan.
constexpr size_t kBatchSize = 256;
constexpr auto kBatchAge = std::chrono::milliseconds(300);

struct candidate {
  std::string path;
  bool regular = false;  // false: a FIFO, socket, device or broken link
  std::string problem;   // why it is not regular
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::optional<std::string> cover_file;  // cover.* / folder.* beside it
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The rank of a name as a folder cover (lower is better), or -1.
int cover_rank(std::string_view name) {
  const std::string lowered = lower(name);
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

// A path for a log line: control characters would break the line.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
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
  if (out.type == DT_UNKNOWN || out.type == DT_LNK) {
    // Follows symbolic links: a loop or a dangling link fails here.
    if (::fstatat(dir_fd, entry->d_name, &out.st, 0) == 0) {
      out.have_stat = true;
      out.type = S_ISDIR(out.st.st_mode) ? DT_DIR : S_ISREG(out.st.st_mode) ? DT_REG : DT_UNKNOWN;
    } else {
      out.type = DT_UNKNOWN;
    }
  }
  return out;
}

// The best folder cover among a directory's entries.
class cover_choice {
 public:
  // True when `name` is an image named as a cover (then it is no audio file).
  bool consider(const std::string& dir, const char* name, unsigned char type) {
    const int rank = cover_rank(name);
    if (rank < 0 || type != DT_REG) return false;
    if (rank < best_rank_ || (rank == best_rank_ && best_name_ > name)) {
      best_rank_ = rank;
      best_name_ = name;
      path_ = dir + "/" + name;
    }
    return true;
  }
  const std::optional<std::string>& path() const { return path_; }

 private:
  int best_rank_ = 99;
  std::string best_name_;
  std::optional<std::string> path_;
};

class walker {
 public:
  walker(const scan_hooks& hooks, scan_progress& progress) : hooks_(hooks), progress_(progress) {}

  bool stopped() const { return hooks_.stop != nullptr && hooks_.stop->load(); }

  // Lists the tree under `root`; false when the root is not a directory.
  bool walk(const std::string& root, bool* root_missing) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *root_missing = errno == ENOENT || errno == ENOTDIR || !S_ISDIR(st.st_mode);
      if (!*root_missing) unlisted_.push_back(root);
      return false;
    }
    visited_.insert({st.st_dev, st.st_ino});
    pending_.push_back({root, 0});
    while (!pending_.empty() && !stopped()) {
      auto [dir, depth] = std::move(pending_.back());
      pending_.pop_back();
      list(dir, depth);
    }
    return true;
  }

  std::vector<candidate> files;
  // Directories that could not be listed for a reason other than being gone:
  // what the index holds under them is kept, not dropped.
  std::vector<std::string> unlisted_;

 private:
  // Opens a directory for listing; null when it cannot be (then noted as
  // unlisted unless it is gone).
  DIR* open_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) unlisted_.push_back(dir);
      return nullptr;
    }
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
      ::close(fd);
      unlisted_.push_back(dir);
    }
    return handle;
  }

  // Queues a subdirectory for listing, unless too deep or seen (a loop).
  void add_subdirectory(int dir_fd, const std::string& dir, const char* name, entry_type& entry,
                        size_t depth) {
    if (!entry.have_stat && ::fstatat(dir_fd, name, &entry.st, 0) != 0) return;
    if (depth + 1 >= kMaxDepth) return;
    if (!visited_.insert({entry.st.st_dev, entry.st.st_ino}).second) return;
    pending_.push_back({dir + "/" + name, depth + 1});
  }

  // Records an audio-named file, with its size and mtime when it is a
  // regular file, else why not.
  void add_file(int dir_fd, const std::string& dir, const dirent* entry, entry_type& type) {
    const char* name = entry->d_name;
    candidate file;
    file.path = dir + "/" + name;
    if (type.type == DT_REG && (type.have_stat || ::fstatat(dir_fd, name, &type.st, 0) == 0) &&
        S_ISREG(type.st.st_mode)) {
      file.regular = true;
      file.size = type.st.st_size;
      file.mtime_ns = mtime_ns(type.st);
    } else {
      file.problem = type.type == DT_UNKNOWN && !type.have_stat ? "a broken link or link loop"
                     : entry->d_type == DT_FIFO                 ? "a FIFO, not a file"
                                                                : "not a regular file";
    }
    files.push_back(std::move(file));
    progress_.files_seen.fetch_add(1);
  }

  void list(const std::string& dir, size_t depth) {
    DIR* handle = open_directory(dir);
    if (handle == nullptr) return;
    const int fd = ::dirfd(handle);
    if (hooks_.on_directory) hooks_.on_directory(dir);
    const size_t first = files.size();
    cover_choice cover;
    while (dirent* entry = ::readdir(handle)) {
      const char* name = entry->d_name;
      if (name[0] == '.') continue;  // ".", "..", and hidden files and folders
      entry_type type = type_of(fd, entry);
      if (type.type == DT_DIR) {
        add_subdirectory(fd, dir, name, type, depth);
      } else if (!cover.consider(dir, name, type.type) && format_from_name(name)) {
        add_file(fd, dir, entry, type);
      }
    }
    ::closedir(handle);
    for (size_t i = first; i < files.size(); ++i) files[i].cover_file = cover.path();
  }

  const scan_hooks& hooks_;
  scan_progress& progress_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::vector<std::pair<std::string, size_t>> pending_;  // directories still to list
};

bool under_any(const std::string& path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
  });
}

// One scan's reading and writing: the files the walk found are compared
// with what the index knows, read when new or changed, and written in
// batches.
class scan_run {
 public:
  scan_run(index_writer& writer, scan_progress& progress, const walker& walk)
      : writer_(writer), progress_(progress), walk_(walk), known_(writer.known_files()) {}

  scan_outcome outcome;

  // Brings the index up to date with `files`.
  void update(std::vector<candidate>& files) {
    for (candidate& file : files) {
      if (walk_.stopped()) {
        outcome.stopped = true;
        break;
      }
      examine(file);
      progress_.files_done.fetch_add(1);
      if (batch_.size() >= kBatchSize ||
          std::chrono::steady_clock::now() - last_commit_ > kBatchAge) {
        flush();
      }
    }
    flush();
  }

  // Drops what the index knows and the walk did not find: gone, unless
  // under a folder that could not be listed (a permission or I/O problem,
  // not a removal). `root_gone`: MUSIC_DIR itself is no more.
  void drop_missing(bool root_gone) {
    if (!outcome.music_dir_exists && !root_gone) return;
    std::vector<std::string> gone;
    for (const auto& [path, file] : known_) {
      if (!under_any(path, walk_.unlisted_)) gone.push_back(path);
    }
    if (gone.empty()) return;
    writer_.remove(gone);
    progress_.skipped = writer_.unreadable_count();
    progress_.revision.fetch_add(1);
  }

 private:
  void examine(const candidate& file) {
    auto it = known_.find(file.path);
    const known_file* before = it == known_.end() ? nullptr : &it->second;
    if (before != nullptr && file.regular && before->size == file.size &&
        before->mtime_ns == file.mtime_ns) {
      keep(file, *before);
    } else {
      batch_.push_back(read(file, before));
    }
    if (before != nullptr) known_.erase(it);
  }

  // An unchanged file: at most its folder's cover changed.
  void keep(const candidate& file, const known_file& before) {
    if (before.track_id == 0 || before.cover_file == file.cover_file) return;
    file_change change;
    change.what = file_change::cover_only;
    change.path = file.path;
    change.track_id = before.track_id;
    change.cover_file = file.cover_file;
    batch_.push_back(std::move(change));
  }

  // A new or changed file, read; unreadable ones are remembered, so an
  // unchanged unreadable file is not read again.
  file_change read(const candidate& file, const known_file* before) {
    file_change change;
    change.path = file.path;
    change.track_id = before == nullptr ? 0 : before->track_id;
    change.cover_file = file.cover_file;
    change.size = file.size;
    change.mtime_ns = file.mtime_ns;
    std::string why = file.problem;
    bool readable = false;
    if (file.regular) {
      struct stat st {};
      const int fd = open_regular_file(file.path, &st, &why);
      if (fd >= 0) {
        change.size = st.st_size;
        change.mtime_ns = mtime_ns(st);
        readable = read_audio_tags(fd, *format_from_name(file.path), &change.tags, &why);
      }
    }
    if (!readable) {
      const bool known_unreadable = before != nullptr && before->track_id == 0 &&
                                    before->size == change.size &&
                                    before->mtime_ns == change.mtime_ns;
      if (!known_unreadable) note_problem(file.path, why);
      change.what = file_change::unreadable;
    }
    return change;
  }

  void note_problem(const std::string& path, const std::string& why) {
    if (outcome.newly_unreadable++ == 0) outcome.first_problem = printable(path) + ": " + why;
  }

  void flush() {
    writer_.apply(batch_);
    batch_.clear();
    progress_.skipped = writer_.unreadable_count();
    progress_.revision.fetch_add(1);
    last_commit_ = std::chrono::steady_clock::now();
  }

  index_writer& writer_;
  scan_progress& progress_;
  const walker& walk_;
  std::unordered_map<std::string, known_file> known_;
  std::vector<file_change> batch_;
  std::chrono::steady_clock::time_point last_commit_ = std::chrono::steady_clock::now();
};

}  // namespace

scan_outcome scan_library(index_writer& writer, const std::string& music_dir,
                          scan_progress& progress, const scan_hooks& hooks) {
  progress.files_seen = 0;
  progress.files_done = 0;
  walker walk(hooks, progress);
  scan_run run(writer, progress, walk);
  bool root_missing = false;
  run.outcome.music_dir_exists = walk.walk(music_dir, &root_missing);
  if (walk.stopped()) {
    run.outcome.stopped = true;
    return run.outcome;
  }
  // Longest paths last: a folder's files are read together.
  std::sort(walk.files.begin(), walk.files.end(),
            [](const candidate& a, const candidate& b) { return a.path < b.path; });
  run.update(walk.files);
  if (!run.outcome.stopped) run.drop_missing(root_missing);
  return run.outcome;
}

}  // namespace tamsel::player
