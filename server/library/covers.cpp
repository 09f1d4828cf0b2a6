/*
 * Serves album covers and their thumbnails from a cache directory, making missing files on at most
 * kMaxWorkers background threads. file_for names the wanted file after the source's identity and
 * returns it at once when it is already on disk. Otherwise it queues a job that every caller
 * asking for the same target shares, and waits up to a timeout. Workers take jobs under mutex_,
 * make the files unlocked, then mark them done, record failures in failed_ and wake the waiters.
 * Files are written to a temporary file and renamed into place, and after a success the files of
 * the album's older sources are removed.
 */
#include "library/covers.h"

#include <dirent.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "library/safe_open.h"
#include "library/tags.h"

namespace tamsel::player {

// One file to make, and how that went.
struct cover_cache::job {
  cover_source source;
  // For an embedded picture the tag is "t<track id>-<size>-<mtime>", and for a folder file it is
  // "f<inode>-<size>-<mtime>". A thumbnail adds "-<pixels>", so a changed source gets new names.
  std::string album_dir, tag;
  std::string full;    // the cover itself (made here when embedded)
  std::string target;  // what was asked for: `full` or a thumbnail
  int size = 0;        // 0: the cover itself
  // Written by run under mutex_; waiters in file_for read these fields only after done is true.
  bool done = false, ok = false;
  std::string why;  // when not ok
};

namespace {

// At most this many pictures are decoded at once, whatever the number of
// requests: each costs its size (an embedded one two or three times over).
constexpr unsigned kMaxWorkers = 2;

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps going after short writes and retries on EINTR; a zero-byte write counts as failure so the
// loop cannot spin.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes `path` through `fill` (given a descriptor; false on failure) into a
// temporary file beside it, synced, then renamed over `path`.
bool write_atomically(const std::string& path, const std::function<bool(int)>& fill,
                      std::string* why) {
  const size_t slash = path.rfind('/');
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the temporary file lands in the
  // current directory. Its leading dot makes remove_older skip it.
  std::string tmp = path.substr(0, slash + 1) + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot write the cover cache: ") + std::strerror(errno);
    return false;
  }
  const bool written = fill(fd) && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Keeps a reason fill already gave, such as a GdkPixbuf save error. After a failed rename,
    // that rename's errno is reported.
    if (why->empty()) {
      *why = std::string("cannot write the cover cache: ") +
             std::strerror(written ? errno : write_errno);
    }
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool extract_embedded(const cover_source& source, const std::string& full, std::string* why) {
  struct stat st {};
  const int fd = open_regular_file(source.path, &st, why);
  if (fd < 0) {
    *why = "the cover cannot be read: " + *why;
    return false;
  }
  embedded_picture picture;
  if (!read_embedded_picture(fd, source.format, &picture)) {
    *why = "the track holds no picture to serve";
    return false;
  }
  return write_atomically(
      full, [&](int out) { return write_all(out, picture.data.data(), picture.data.size()); }, why);
}

// The save callback for GdkPixbuf: `data` points at the descriptor, and a failed write becomes a
// GError.
gboolean write_to_fd(const gchar* buf, gsize count, GError** error, gpointer data) {
  if (write_all(*static_cast<int*>(data), buf, count)) return TRUE;
  g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(errno), std::strerror(errno));
  return FALSE;
}

// A JPEG of `full` whose largest side is at most `size` pixels (a PNG when
// the picture has transparency); never enlarged.
bool make_thumbnail(const std::string& full, const std::string& target, int size,
                    std::string* why) {
  int width = 0, height = 0;
  if (gdk_pixbuf_get_file_info(full.c_str(), &width, &height) == nullptr || width <= 0 ||
      height <= 0) {
    *why = "not an image GdkPixbuf reads";
    return false;
  }
  // Multiplied in 64 bits: 50000 × 50000 is 2.5e9, past an int.
  if (int64_t{width} * height > kMaxThumbnailSourcePixels) {
    *why = "too many pixels to make a thumbnail of";
    return false;
  }
  // When the picture already fits, -1 × -1 loads it at its own size. For example, 300×200 asked at
  // 500 stays 300×200, while 1200×800 asked at 300 becomes 300×200 with its aspect kept.
  const bool smaller = width <= size && height <= size;
  GError* error = nullptr;
  // The JPEG loader decodes straight at a fraction of the size when asked
  // for a smaller picture, so a large cover costs little more than the
  // thumbnail.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(full.c_str(), smaller ? -1 : size,
                                                        smaller ? -1 : size, TRUE, &error);
  if (pixbuf == nullptr) {
    *why = std::string("cannot read the cover: ") + (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // A picture with an alpha channel is saved as PNG, since JPEG has none.
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != 0;
  const bool written = write_atomically(
      target,
      [&](int fd) {
        GError* save_error = nullptr;
        const gboolean saved =
            alpha
                ? gdk_pixbuf_save_to_callback(pixbuf, write_to_fd, &fd, "png", &save_error, nullptr)
                : gdk_pixbuf_save_to_callback(pixbuf, write_to_fd, &fd, "jpeg", &save_error,
                                              "quality", "85", nullptr);
        if (save_error != nullptr) {
          *why = std::string("cannot write the thumbnail: ") + save_error->message;
          g_error_free(save_error);
        }
        return saved != 0;
      },
      why);
  g_object_unref(pixbuf);
  return written;
}

// Removes the files of `album_dir` made from another source than `tag`.
void remove_older(const std::string& album_dir, const std::string& tag) {
  DIR* dir = ::opendir(album_dir.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;  // ., .., and files being written
    // Keeps the tag and its thumbnails. With tag "t5-100-7", "t5-100-7-300" stays, but "t5-100-70"
    // goes because the character after the prefix is not '-'.
    if (name == tag || (name.size() > tag.size() && name.substr(0, tag.size()) == tag &&
                        name[tag.size()] == '-')) {
      continue;
    }
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

// Uses pread, so the descriptor's offset is left alone.
const char* sniff_file_image_type(int fd) {
  char start[16];
  const ssize_t n = ::pread(fd, start, sizeof start, 0);
  if (n <= 0) return nullptr;
  return sniff_image_type(std::string_view(start, static_cast<size_t>(n)));
}

cover_cache::cover_cache(std::string dir) : dir_(std::move(dir)) {}

cover_cache::~cover_cache() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a worker cannot miss it between its check and its wait. Each worker
    // then fails what is queued and wakes the waiters.
    quit_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::optional<std::string> cover_cache::file_for(int64_t album_id, const cover_source& source,
                                                 int size, int timeout_ms, std::string* why,
                                                 bool* busy) {
  *busy = false;
  auto j = std::make_shared<job>();
  j->source = source;
  j->size = size;
  j->album_dir = dir_ + "/" + std::to_string(album_id);
  if (source.embedded) {
    j->tag = "t" + std::to_string(source.track_id) + "-" + std::to_string(source.size) + "-" +
             std::to_string(source.mtime_ns);
    j->full = j->album_dir + "/" + j->tag;
  } else {
    struct stat st {};
    if (::stat(source.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = "the cover file cannot be read";
      return std::nullopt;
    }
    j->tag = "f" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
             std::to_string(mtime_ns(st));
    j->full = source.path;
  }
  j->target = size == 0 ? j->full : j->album_dir + "/" + j->tag + "-" + std::to_string(size);
  // A file already made is returned without taking the lock.
  if (is_regular(j->target)) return j->target;

  std::unique_lock<std::mutex> lock(mutex_);
  if (auto failed = failed_.find(j->target); failed != failed_.end()) {
    // A failed thumbnail falls back to the cover itself; the call with size 0 cannot recurse
    // again.
    if (size != 0) {
      lock.unlock();
      return file_for(album_id, source, 0, timeout_ms, why, busy);
    }
    *why = failed->second;
    return std::nullopt;
  }
  // in_flight_ is keyed by target, so concurrent requests for one file share one job and wait on
  // it.
  std::shared_ptr<job>& slot = in_flight_[j->target];
  if (slot == nullptr) {
    slot = j;
    queue_.push_back(j);
    // Workers start with the first covers to make, one per job up to the bound.
    if (workers_.size() < std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers)) {
      workers_.emplace_back([this] { run(); });
    }
    work_ready_.notify_one();
  } else {
    j = slot;
  }
  const std::shared_ptr<job> waited = j;
  // On timeout the job keeps running, and a later call finds it in in_flight_ or its file on disk.
  if (!job_done_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return waited->done; })) {
    *busy = true;
    *why = "the cover is being made";
    return std::nullopt;
  }
  if (waited->ok) return waited->target;
  // The thumbnail failed, but the cover it was to be made from exists, so that is served.
  if (size != 0 && is_regular(waited->full)) return waited->full;  // no thumbnail: the cover
  *why = waited->why;
  return std::nullopt;
}

void cover_cache::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (quit_) {
      for (const auto& j : queue_) {
        j->done = true;
        j->why = "the player is stopping";
      }
      queue_.clear();
      job_done_.notify_all();
      return;
    }
    std::shared_ptr<job> j = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while making, so requests and other workers are not held by a slow decode.
    lock.unlock();
    make(*j);
    lock.lock();
    j->done = true;
    in_flight_.erase(j->target);
    // Recorded before waiters wake, so a later request for this target gets the same reason
    // without a new job.
    if (!j->ok) failed_[j->target] = j->why;
    job_done_.notify_all();
  }
}

void cover_cache::make(job& j) {
  if (!make_private_directories(j.album_dir, &j.why)) {
    j.why = "cannot make the cover cache: " + j.why;
    return;
  }
  // An embedded picture is extracted only when its full file is not already cached.
  if (j.source.embedded && !is_regular(j.full) && !extract_embedded(j.source, j.full, &j.why)) {
    return;
  }
  if (j.size != 0 && !make_thumbnail(j.full, j.target, j.size, &j.why)) return;
  j.ok = true;
  // Runs only after success, so a failure leaves the older files in place.
  remove_older(j.album_dir, j.tag);
}

}  // namespace tamsel::player
