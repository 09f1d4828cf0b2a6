// The library's index as the player's catalog: tracks by id and by path, and
// album covers as files (for D-Bus clients, which take a file:// URI): the
// 512 px thumbnails of the library's cover cache, the same files the
// interface is served, so a picture embedded in an audio file is extracted
// once for both and never read whole into memory here.
#pragma once

#include <string>

#include "index/reader.h"
#include "library/covers.h"
#include "playback/track_catalog.h"

namespace tamsel::player {

class index_catalog final : public track_catalog {
 public:
  index_catalog(index_reader_pool& readers, cover_cache& covers);

  std::optional<catalog_track> track(int64_t id) override;
  std::optional<catalog_track> track_at_path(const std::string& path) override;
  std::string cover_file(int64_t album_id) override;

 private:
  index_reader_pool& readers_;
  cover_cache& covers_;
};

// The catalog's view of an index row.
catalog_track catalog_track_of(const track_row& row);

}  // namespace tamsel::player
