#include "playback/index_catalog.h"

namespace tamsel::player {

catalog_track catalog_track_of(const track_row& row) {
  catalog_track t;
  t.id = row.id;
  t.path = row.path;
  t.title = row.title;
  t.artist = row.artist;
  t.album = row.album;
  t.album_artist = row.album_artist;
  t.track_number = row.track;
  t.disc_number = row.disc;
  t.album_id = row.album_id;
  t.duration = row.duration;
  t.replaygain = row.replaygain;
  return t;
}

index_catalog::index_catalog(index_reader_pool& readers, cover_cache& covers)
    : readers_(readers), covers_(covers) {}

std::optional<catalog_track> index_catalog::track(int64_t id) {
  std::optional<track_row> row = readers_.borrow()->track(id);
  if (!row) return std::nullopt;
  return catalog_track_of(*row);
}

std::optional<catalog_track> index_catalog::track_at_path(const std::string& path) {
  std::optional<track_row> row = readers_.borrow()->track_at_path(path);
  if (!row) return std::nullopt;
  return catalog_track_of(*row);
}

std::string index_catalog::cover_file(int64_t album_id) {
  std::optional<cover_source> source = readers_.borrow()->cover_of(album_id);
  if (!source) return "";
  // Desktop shells show the art at most a few hundred pixels wide. The
  // metadata waits for a thumbnail being made only briefly, since the song's
  // title must not wait for its art: one not made by then is left out of this
  // song's metadata.
  constexpr int kThumbnailSize = 512;
  constexpr int kWaitMs = 2000;
  std::string why;
  bool busy = false;
  return covers_.file_for(album_id, *source, kThumbnailSize, kWaitMs, &why, &busy).value_or("");
}

}  // namespace tamsel::player
