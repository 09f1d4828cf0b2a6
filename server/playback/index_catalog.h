// The library's index as the player's catalog: tracks by id and by path, and
// album covers as files (for D-Bus clients, which take a file:// URI), a
// picture embedded in an audio file being written once into the cache.
#pragma once

#include <mutex>
#include <string>

#include "index/reader.h"
#include "playback/track_catalog.h"

namespace tamsel::player {

class index_catalog final : public track_catalog {
 public:
  // `covers_dir` (in INDEX_DIR: a cache) receives the embedded pictures.
  index_catalog(index_reader_pool& readers, std::string covers_dir);

  std::optional<catalog_track> track(int64_t id) override;
  std::optional<catalog_track> track_at_path(const std::string& path) override;
  std::string cover_file(int64_t album_id) override;

 private:
  index_reader_pool& readers_;
  std::string covers_dir_;
  std::mutex covers_mutex_;  // one writer of a cover file at a time
};

// The catalog's view of an index row.
catalog_track catalog_track_of(const track_row& row);

}  // namespace tamsel::player
