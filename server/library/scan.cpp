#include "library/scan.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "library/safe_open.h"
#include "library/tags.h"
#include "library/walk.h"

namespace tamsel::player {
namespace {

using clock_type = std::chrono::steady_clock;

// A batch is committed when it is this big or this old, so the interface sees
// the library grow during a long first scan; the first batch of a scan
// sooner, so the first rows show while the rest is read.
constexpr size_t kBatchSize = 256;
constexpr auto kBatchAge = std::chrono::milliseconds(300);
constexpr size_t kFirstBatchSize = 64;
constexpr auto kFirstBatchAge = std::chrono::milliseconds(100);
// Threads reading files at most, whatever the machine has.
constexpr unsigned kMaxReaders = 8;

// A path for a log line: control characters would break the line.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

bool under_any(const std::string& path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
  });
}

// A music folder as its walk found it.
struct walked_root {
  std::string dir;
  bool listed = false;                // there, and walked
  std::vector<std::string> unlisted;  // its folders that could not be listed
};

// A new or changed file to read, and what the index knew of it.
struct read_job {
  uint64_t order = 0;
  found_file file;
  std::optional<known_file> before;
};

// What reading it came to.
struct read_result {
  file_change change;
  bool newly_unreadable = false;  // unreadable, and not known so already
  std::string why;                // then why
};

// Reads one file's tags. An unreadable one is remembered with its size and
// mtime, so an unchanged unreadable file is not read again.
read_result read_one(const read_job& job) {
  const found_file& file = job.file;
  const known_file* before = job.before ? &*job.before : nullptr;
  read_result result;
  file_change& change = result.change;
  change.path = file.path;
  change.track_id = before == nullptr ? 0 : before->track_id;
  change.cover_file = file.cover_file;
  change.size = file.size;
  change.mtime_ns = file.mtime_ns;
  std::string why = file.problem;
  bool readable = false;
  if (file.regular) {
    struct stat st {};
    bool gone = false;
    const int fd = open_regular_file(file.path, &st, &why, &gone);
    if (gone) {
      // Removed (or renamed) since the folder was listed: no problem of the
      // file's, and nothing to remember of it.
      change.what = file_change::gone;
      return result;
    }
    if (fd >= 0) {
      change.size = st.st_size;
      change.mtime_ns = mtime_ns(st);
      change.device = static_cast<int64_t>(st.st_dev);
      change.inode = static_cast<int64_t>(st.st_ino);
      readable = read_audio_tags(fd, *format_from_name(file.path), &change.tags, &why);
    }
  }
  if (!readable) {
    const bool known_unreadable = before != nullptr && before->track_id == 0 &&
                                  before->size == change.size &&
                                  before->mtime_ns == change.mtime_ns;
    result.newly_unreadable = !known_unreadable;
    result.why = why;
    change.what = file_change::unreadable;
  }
  return result;
}

// Threads that read files in parallel; their results are given back in the
// order the files were handed over, so ids follow the walk whatever thread
// was quicker.
class file_readers {
 public:
  // The threads start with the first file to read: a rescan of an unchanged
  // library starts none.
  file_readers(unsigned width, const scan_hooks& hooks) : hooks_(hooks), width_(width) {}
  ~file_readers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  file_readers(const file_readers&) = delete;
  file_readers& operator=(const file_readers&) = delete;

  void submit(found_file file, std::optional<known_file> before) {
    while (threads_.size() < width_) threads_.emplace_back([this] { run(); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({submitted_++, std::move(file), std::move(before)});
    }
    work_ready_.notify_one();
  }

  // Files handed over whose result was not taken yet.
  uint64_t outstanding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_ - taken_;
  }

  // The next result in order, waiting for it until `deadline` (not at all
  // when that has passed: then no system call is made).
  std::optional<read_result> next(clock_type::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return done_.count(taken_) != 0; };
    if (!ready() &&
        (clock_type::now() >= deadline || !result_ready_.wait_until(lock, deadline, ready))) {
      return std::nullopt;
    }
    auto it = done_.find(taken_++);
    read_result result = std::move(it->second);
    done_.erase(it);
    return result;
  }

 private:
  void run() {
    if (hooks_.on_reader_thread) hooks_.on_reader_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      if (quit_) return;
      read_job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      read_result result;
      if (hooks_.stop == nullptr || !hooks_.stop->load()) {
        if (hooks_.before_read) hooks_.before_read(job.file.path);
        result = read_one(job);
      }
      lock.lock();
      done_.emplace(job.order, std::move(result));
      result_ready_.notify_all();
    }
  }

  const scan_hooks& hooks_;
  unsigned width_;
  std::mutex mutex_;
  std::condition_variable work_ready_, result_ready_;
  std::deque<read_job> jobs_;
  std::map<uint64_t, read_result> done_;
  uint64_t submitted_ = 0, taken_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The CPUs this process may run on: its affinity mask (taskset, a cgroup's
// cpuset, a container's limit), which std::thread::hardware_concurrency
// does not look at: it counts every CPU of the machine, and readers beyond
// the usable CPUs only take turns with the writer.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

unsigned reader_count(const scan_hooks& hooks) {
  const unsigned wanted = hooks.readers != 0 ? hooks.readers : usable_cpus();
  return std::clamp(wanted, 1u, kMaxReaders);
}

// One scan: the walk lists folders; the files found are compared with what
// the index knows; new and changed ones are read by the reader threads; and
// this thread writes the results in batches as they come, also while the
// walk goes on and while a slow file is read.
class scan_run {
 public:
  scan_run(index_writer& writer, scan_progress& progress, const scan_hooks& hooks)
      : writer_(writer), progress_(progress), hooks_(hooks), known_(writer.known_files()) {
    for (const auto& [path, file] : known_) {
      if (file.track_id != 0 && file.inode != 0) by_inode_[{file.device, file.inode}] = path;
    }
  }

  scan_outcome outcome;

  void update(tree_walk& walk) {
    file_readers readers(reader_count(hooks_), hooks_);
    std::vector<found_file> listed;
    while (!stopped()) {
      listed.clear();
      if (!walk.list_next(&listed)) break;
      for (found_file& file : listed) examine(std::move(file), readers);
      take_results(readers, clock_type::now());
      commit_if_due();
    }
    while (!stopped() && readers.outstanding() > 0) {
      // Waits for the next result at most until the batch is due, so what
      // was read before a slow file is committed while it is read.
      const auto wait = batch_.empty() ? std::chrono::milliseconds(100) : batch_age() - age();
      take_results(readers, clock_type::now() + wait);
      commit_if_due();
    }
    outcome.stopped = stopped();
    commit();
  }

  // Drops what the index knows and the walks did not find: gone, unless
  // under a folder that could not be listed (a permission or I/O problem,
  // not a removal) or under a music folder that is missing or could not be
  // looked at (an unplugged disk: its tracks are kept, unavailable, so the
  // queue and the user's data of its songs survive a day without it). What
  // is under no music folder any more is gone.
  void drop_missing(const std::vector<walked_root>& roots) {
    std::vector<std::string> gone;
    for (const auto& known : known_) {
      const std::string& path = known.first;
      const auto root = std::find_if(roots.begin(), roots.end(),
                                     [&](const walked_root& r) { return is_within(path, r.dir); });
      if (root == roots.end() || (root->listed && !under_any(path, root->unlisted))) {
        gone.push_back(path);
      }
    }
    bool changed = !gone.empty();
    writer_.remove(gone);
    for (const walked_root& root : roots) {
      changed = writer_.set_available_under(root.dir, root.listed) > 0 || changed;
    }
    if (!changed) return;
    progress_.skipped = writer_.unreadable_count();
    progress_.revision.fetch_add(1);
  }

 private:
  bool stopped() const { return hooks_.stop != nullptr && hooks_.stop->load(); }

  void examine(found_file&& file, file_readers& readers) {
    progress_.files_seen.fetch_add(1);
    auto it = known_.find(file.path);
    std::optional<known_file> before;
    const bool known_here = it != known_.end();
    if (known_here) {
      before = std::move(it->second);
      known_.erase(it);
    } else {
      before = moved_here(file);
    }
    if (known_here && file.regular && before->size == file.size &&
        before->mtime_ns == file.mtime_ns) {
      keep(file, *before);
      progress_.files_done.fetch_add(1);
    } else {
      readers.submit(std::move(file), std::move(before));
    }
  }

  // A new path whose file the index knows under another path that is gone
  // (same device, inode, size and mtime): a file moved or renamed, or its
  // folder, which keeps its track's id. The file is read again, as its
  // folder (its album, its cover) may be another now. Another path of the
  // same inode still there is a hard link: a track of its own.
  std::optional<known_file> moved_here(const found_file& file) {
    if (!file.regular || file.inode == 0) return std::nullopt;
    auto seen = by_inode_.find({file.device, file.inode});
    if (seen == by_inode_.end()) return std::nullopt;
    auto it = known_.find(seen->second);
    if (it == known_.end() || it->second.size != file.size ||
        it->second.mtime_ns != file.mtime_ns) {
      return std::nullopt;
    }
    struct stat st {};
    if (::stat(seen->second.c_str(), &st) == 0 && static_cast<int64_t>(st.st_ino) == file.inode &&
        static_cast<int64_t>(st.st_dev) == file.device) {
      return std::nullopt;
    }
    std::optional<known_file> before = std::move(it->second);
    known_.erase(it);
    by_inode_.erase(seen);
    return before;
  }

  // An unchanged file: at most its folder's cover changed, or the file is a
  // copy of the same size and mtime (a restore, a sync keeping times) with
  // another inode, or the index does not know its inode yet.
  void keep(const found_file& file, const known_file& before) {
    if (before.track_id == 0) return;
    const bool cover_changed = before.cover_file != file.cover_file;
    if (!cover_changed && before.device == file.device && before.inode == file.inode) return;
    file_change change;
    change.what = file_change::unchanged;
    change.path = file.path;
    change.track_id = before.track_id;
    change.cover_file = file.cover_file;
    change.cover_changed = cover_changed;
    change.device = file.device;
    change.inode = file.inode;
    batch_.push_back(std::move(change));
  }

  // Takes the results that are ready, in order, waiting until `deadline`
  // for the first.
  void take_results(file_readers& readers, clock_type::time_point deadline) {
    while (batch_.size() < batch_size()) {
      std::optional<read_result> result = readers.next(deadline);
      if (!result) return;
      deadline = clock_type::now();
      if (result->newly_unreadable && outcome.newly_unreadable++ == 0) {
        outcome.first_problem = printable(result->change.path) + ": " + result->why;
      }
      batch_.push_back(std::move(result->change));
      progress_.files_done.fetch_add(1);
    }
  }

  size_t batch_size() const { return committed_ ? kBatchSize : kFirstBatchSize; }
  clock_type::duration batch_age() const { return committed_ ? kBatchAge : kFirstBatchAge; }
  clock_type::duration age() const { return clock_type::now() - last_commit_; }

  void commit_if_due() {
    if (batch_.size() >= batch_size() || (!batch_.empty() && age() >= batch_age())) commit();
  }

  void commit() {
    writer_.apply(batch_);
    committed_ = committed_ || !batch_.empty();
    batch_.clear();
    progress_.skipped = writer_.unreadable_count();
    progress_.revision.fetch_add(1);
    last_commit_ = clock_type::now();
  }

  index_writer& writer_;
  scan_progress& progress_;
  const scan_hooks& hooks_;
  std::unordered_map<std::string, known_file> known_;
  std::map<std::pair<int64_t, int64_t>, std::string> by_inode_;  // tracks' (device, inode)
  std::vector<file_change> batch_;
  bool committed_ = false;  // a batch of this scan was written
  clock_type::time_point last_commit_ = clock_type::now();
};

}  // namespace

bool is_within(const std::string& path, const std::string& dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/' || dir == "/");
}

std::vector<std::string> distinct_music_dirs(const std::vector<std::string>& dirs) {
  struct candidate {
    std::string dir, real;  // as given (without trailing slashes), and where its links lead
  };
  std::vector<candidate> all;
  for (std::string dir : dirs) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/') continue;
    std::string real = dir;
    if (char* resolved = ::realpath(dir.c_str(), nullptr)) {
      real = resolved;
      std::free(resolved);
    }
    all.push_back({std::move(dir), std::move(real)});
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    bool inside_another = false;
    for (size_t j = 0; j < all.size() && !inside_another; ++j) {
      if (i == j) continue;
      const bool same = all[i].real == all[j].real || all[i].dir == all[j].dir;
      // Of two names for one folder, the first given is walked.
      inside_another =
          same ? j < i : is_within(all[i].dir, all[j].dir) || is_within(all[i].real, all[j].real);
    }
    if (!inside_another) out.push_back(all[i].dir);
  }
  return out;
}

scan_outcome scan_library(index_writer& writer, const std::vector<std::string>& music_dirs,
                          scan_progress& progress, const scan_hooks& hooks) {
  progress.files_seen = 0;
  progress.files_done = 0;
  scan_run run(writer, progress, hooks);
  std::vector<walked_root> roots;
  for (const std::string& dir : distinct_music_dirs(music_dirs)) {
    tree_walk walk(dir, hooks.on_directory);
    if (!walk.root_listed()) run.outcome.missing_dirs.push_back(dir);
    run.update(walk);
    run.outcome.skipped_folders += walk.skipped_folders();
    if (run.outcome.first_skipped_folder.empty()) {
      run.outcome.first_skipped_folder = printable(walk.first_skipped_folder());
    }
    roots.push_back({dir, walk.root_listed(), walk.unlisted()});
    run.outcome.playlist_files.insert(run.outcome.playlist_files.end(),
                                      walk.playlist_files().begin(), walk.playlist_files().end());
    if (run.outcome.stopped) break;
  }
  if (!run.outcome.stopped) run.drop_missing(roots);
  std::sort(run.outcome.playlist_files.begin(), run.outcome.playlist_files.end());
  return run.outcome;
}

}  // namespace tamsel::player
