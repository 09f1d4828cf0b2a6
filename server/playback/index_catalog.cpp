#include "playback/index_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "library/safe_open.h"
#include "library/tags.h"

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

index_catalog::index_catalog(index_reader_pool& readers, std::string covers_dir)
    : readers_(readers), covers_dir_(std::move(covers_dir)) {}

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
  if (!source->embedded) return source->path;
  // Named by what the picture's bytes depend on, so a changed file gets a
  // new name (and D-Bus clients, which cache by URI, the new picture).
  const std::string stem = covers_dir_ + "/album-" + std::to_string(album_id) + "-" +
                           std::to_string(source->track_id) + "-" + std::to_string(source->size) +
                           "-" + std::to_string(source->mtime_ns);
  std::lock_guard<std::mutex> lock(covers_mutex_);
  for (const char* ext : {".jpg", ".png", ".gif", ".webp", ".bmp"}) {
    if (::access((stem + ext).c_str(), R_OK) == 0) return stem + ext;
  }
  struct stat st {};
  std::string why;
  const int fd = open_regular_file(source->path, &st, &why);
  embedded_picture picture;
  if (fd < 0 || !read_embedded_picture(fd, source->format, &picture)) return "";
  if (!make_private_directories(covers_dir_, &why)) return "";
  const std::string& type = picture.content_type;
  const char* ext = type == "image/png"    ? ".png"
                    : type == "image/gif"  ? ".gif"
                    : type == "image/webp" ? ".webp"
                    : type == "image/bmp"  ? ".bmp"
                                           : ".jpg";
  const std::string path = stem + ext;
  const std::string temporary = path + ".part";
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return "";
  const bool written = ::write(out, picture.data.data(), picture.data.size()) ==
                       static_cast<ssize_t>(picture.data.size());
  ::close(out);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return "";
  }
  return path;
}

}  // namespace tamsel::player
