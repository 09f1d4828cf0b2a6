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
    std::vector<std::pair<std::string, size_t>> stack{{root, 0}};
    while (!stack.empty() && !stopped()) {
      auto [dir, depth] = std::move(stack.back());
      stack.pop_back();
      list(dir, depth, &stack);
    }
    return true;
  }

  std::vector<candidate> files;
  // Directories that could not be listed for a reason other than being gone:
  // what the index holds under them is kept, not dropped.
  std::vector<std::string> unlisted_;

 private:
  void list(const std::string& dir, size_t depth,
            std::vector<std::pair<std::string, size_t>>* stack) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) unlisted_.push_back(dir);
      return;
    }
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
      ::close(fd);
      unlisted_.push_back(dir);
      return;
    }
    if (hooks_.on_directory) hooks_.on_directory(dir);
    const size_t first = files.size();
    std::optional<std::string> cover;
    int best_rank = 99;
    std::string best_name;
    while (dirent* entry = ::readdir(handle)) {
      const char* name = entry->d_name;
      if (name[0] == '.') continue;  // ".", "..", and hidden files and folders
      const std::string path = dir + "/" + name;
      unsigned char type = entry->d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        // Follows symbolic links: a loop or a dangling link fails here.
        if (::fstatat(fd, name, &st, 0) == 0) {
          have_stat = true;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        } else {
          type = DT_UNKNOWN;
        }
      }
      if (type == DT_DIR) {
        if (!have_stat && ::fstatat(fd, name, &st, 0) != 0) continue;
        if (depth + 1 >= kMaxDepth) continue;
        if (!visited_.insert({st.st_dev, st.st_ino}).second) continue;  // seen: a loop
        stack->emplace_back(path, depth + 1);
        continue;
      }
      const int rank = cover_rank(name);
      if (rank >= 0 && type == DT_REG) {
        if (rank < best_rank || (rank == best_rank && best_name > name)) {
          best_rank = rank;
          best_name = name;
          cover = path;
        }
        continue;
      }
      if (!format_from_name(name)) continue;
      candidate file;
      file.path = path;
      if (type == DT_REG && (have_stat || ::fstatat(fd, name, &st, 0) == 0) &&
          S_ISREG(st.st_mode)) {
        file.regular = true;
        file.size = st.st_size;
        file.mtime_ns = mtime_ns(st);
      } else {
        file.problem = type == DT_UNKNOWN && !have_stat ? "a broken link or link loop"
                       : entry->d_type == DT_FIFO       ? "a FIFO, not a file"
                                                        : "not a regular file";
      }
      files.push_back(std::move(file));
      progress_.files_seen.fetch_add(1);
    }
    ::closedir(handle);
    for (size_t i = first; i < files.size(); ++i) files[i].cover_file = cover;
  }

  const scan_hooks& hooks_;
  scan_progress& progress_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

bool under_any(const std::string& path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
  });
}

}  // namespace

scan_outcome scan_library(index_writer& writer, const std::string& music_dir,
                          scan_progress& progress, const scan_hooks& hooks) {
  scan_outcome outcome;
  progress.files_seen = 0;
  progress.files_done = 0;

  std::unordered_map<std::string, known_file> known = writer.known_files();
  walker walk(hooks, progress);
  bool root_missing = false;
  outcome.music_dir_exists = walk.walk(music_dir, &root_missing);
  if (walk.stopped()) {
    outcome.stopped = true;
    return outcome;
  }
  // Longest paths last: a folder's files are read together.
  std::sort(walk.files.begin(), walk.files.end(),
            [](const candidate& a, const candidate& b) { return a.path < b.path; });

  std::vector<file_change> batch;
  auto last_commit = std::chrono::steady_clock::now();
  auto flush = [&] {
    writer.apply(batch);
    batch.clear();
    progress.skipped = writer.unreadable_count();
    progress.revision.fetch_add(1);
    last_commit = std::chrono::steady_clock::now();
  };
  auto note_problem = [&](const std::string& path, const std::string& why) {
    if (outcome.newly_unreadable++ == 0) outcome.first_problem = printable(path) + ": " + why;
  };

  for (candidate& file : walk.files) {
    if (walk.stopped()) {
      outcome.stopped = true;
      break;
    }
    auto it = known.find(file.path);
    const known_file* before = it == known.end() ? nullptr : &it->second;
    if (before != nullptr && file.regular && before->size == file.size &&
        before->mtime_ns == file.mtime_ns) {
      // Unchanged: at most its folder's cover changed.
      if (before->track_id != 0 && before->cover_file != file.cover_file) {
        file_change change;
        change.what = file_change::cover_only;
        change.path = file.path;
        change.track_id = before->track_id;
        change.cover_file = file.cover_file;
        batch.push_back(std::move(change));
      }
      known.erase(it);
      progress.files_done.fetch_add(1);
      continue;
    }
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
      // Remember it, so an unchanged unreadable file is not read again.
      if (before == nullptr || before->track_id != 0 || before->size != change.size ||
          before->mtime_ns != change.mtime_ns) {
        note_problem(file.path, why);
      }
      change.what = file_change::unreadable;
    }
    if (before != nullptr) known.erase(it);
    batch.push_back(std::move(change));
    progress.files_done.fetch_add(1);
    if (batch.size() >= kBatchSize || std::chrono::steady_clock::now() - last_commit > kBatchAge) {
      flush();
    }
  }
  flush();
  if (outcome.stopped) return outcome;

  // What is left of `known` was not found: gone, unless under a folder that
  // could not be listed (a permission or I/O problem, not a removal).
  std::vector<std::string> gone;
  for (const auto& [path, file] : known) {
    if (!under_any(path, walk.unlisted_) && (outcome.music_dir_exists || root_missing)) {
      gone.push_back(path);
    }
  }
  if (!gone.empty()) {
    writer.remove(gone);
    progress.skipped = writer.unreadable_count();
    progress.revision.fetch_add(1);
  }
  return outcome;
}

}  // namespace tamsel::player
