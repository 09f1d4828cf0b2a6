// The highest ids the index has given, kept outside it. The index is a cache
// that may be damaged and rebuilt, but an id the interface kept (a queue, a
// playlist) must never name another song afterwards: the new index gives
// ids above these marks. A small text file beside the index
// ("tracks N\nalbums M\n"), replaced atomically: written to a temporary
// file, synced, and renamed over the old one.
#pragma once

#include <cstdint>
#include <string>

namespace tamsel::player {

struct id_marks {
  int64_t tracks = 0, albums = 0;
};

// The file beside the index at `index_path`.
std::string id_marks_path(const std::string& index_path);

// The marks in `path`; zeros when it is missing or unreadable (a first start).
id_marks read_id_marks(const std::string& path);

// Replaces `path` with `marks`; false with a reason on failure.
bool write_id_marks(const std::string& path, const id_marks& marks, std::string* err);

// The larger of each mark.
inline id_marks highest(const id_marks& a, const id_marks& b) {
  return {a.tracks > b.tracks ? a.tracks : b.tracks, a.albums > b.albums ? a.albums : b.albums};
}

}  // namespace tamsel::player
