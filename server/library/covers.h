// Album covers as files in the cache folder, so that every request for one
// is answered from a file (Range, 304 and sendfile come with it) and no
// request holds a picture in memory: a picture embedded in an audio file is
// extracted once, and thumbnails (kThumbnailSizes) are made once from the
// cover with GdkPixbuf. The work is done on worker threads of the cache's
// own, at most two pictures at a time whatever the number of requests; a
// request waits only for the make of the file it asked for, and requests for
// the same file share one make.
//
// Layout: <cache>/<album id>/<source>[-<size>], where <source> names what
// the cover came from (the track's id, size and mtime for an embedded
// picture; the inode, size and mtime of a cover file), so a changed file
// gives new names; files of an older source are removed when new ones are
// written. Files are written to a temporary name, synced and renamed, so a
// reader (or another player sharing the cache) never sees half a file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/reader.h"

namespace tamsel::player {

// The thumbnail sizes made: the largest side of the picture, in pixels.
constexpr int kThumbnailSizes[] = {256, 512};

// A picture with more pixels than this is not decoded for a thumbnail (it
// would cost four bytes a pixel); its cover is served as it is.
constexpr int64_t kMaxThumbnailSourcePixels = int64_t{40} * 1000 * 1000;

class cover_cache {
 public:
  // `dir` is made (private to the user) when first needed.
  explicit cover_cache(std::string dir);
  ~cover_cache();  // waits for the make under way, drops the rest
  cover_cache(const cover_cache&) = delete;
  cover_cache& operator=(const cover_cache&) = delete;

  // The path of album `album_id`'s cover from `source`, the cover itself
  // (`size` 0) or its thumbnail of `size` (one of kThumbnailSizes; an image
  // smaller than that is not enlarged). Made first when missing; waits for
  // that at most `timeout_ms`. A thumbnail that cannot be made (an image
  // GdkPixbuf cannot read, too many pixels) gives the cover itself. nullopt
  // with a short reason when there is no cover to serve (`*busy` set when
  // only the wait ran out).
  std::optional<std::string> file_for(int64_t album_id, const cover_source& source, int size,
                                      int timeout_ms, std::string* why, bool* busy);

 private:
  struct job;
  void run();
  void make(job& j);

  std::string dir_;
  std::mutex mutex_;
  std::condition_variable work_ready_, job_done_;
  std::deque<std::shared_ptr<job>> queue_;
  std::map<std::string, std::shared_ptr<job>> in_flight_;  // by the file to make
  std::map<std::string, std::string> failed_;              // the file, why it cannot be made
  std::vector<std::thread> workers_;
  bool quit_ = false;
};

// The image type of the file `fd` holds by its first bytes (see
// sniff_image_type), or nullptr.
const char* sniff_file_image_type(int fd);

}  // namespace tamsel::player
