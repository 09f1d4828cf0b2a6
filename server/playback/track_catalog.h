// What playback needs to know of the library and to keep of itself: the two
// seams between the player and the rest of the backend (the index, the
// user's data store), so each side is tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "playback/listening.h"
#include "playback/play_queue.h"
#include "playback/replay_gain.h"

namespace tamsel::player {

struct catalog_track {
  int64_t id = 0;
  std::string path;
  std::string title, artist, album, album_artist;
  int64_t track_number = 0, disc_number = 0, album_id = 0;
  double duration = 0;
  replaygain_tags replaygain;
};

// Looking tracks up. Called from the engine thread, from request threads and
// from GStreamer's streaming threads: thread-safe, and quick.
class track_catalog {
 public:
  virtual ~track_catalog() = default;
  virtual std::optional<catalog_track> track(int64_t id) = 0;
  virtual std::optional<catalog_track> track_at_path(const std::string& path) = 0;
  // The file of the album's cover ("" when it has none or it is not a file
  // of its own yet).
  virtual std::string cover_file(int64_t album_id) = 0;
};

// The track a queue entry names: by id while that id still names the same
// file; else (an index deleted and built again gives ids from the start, so
// an old id may name another file) by path.
std::optional<catalog_track> find_track(track_catalog& catalog, int64_t id,
                                        const std::string& path);

// What a restart brings back.
struct saved_playback {
  std::vector<queue_entry> entries;  // uids are given again on restore
  int64_t position = -1;
  std::string label;
  bool shuffle = false;
  repeat_mode repeat = repeat_mode::off;
  double volume = 1.0;
  bool muted = false;
  // The place in the current song when it was saved.
  double seconds = 0;
};

// Keeping the queue, the place in it and the volume across restarts. Called
// on the engine thread only.
class playback_store {
 public:
  virtual ~playback_store() = default;
  // Nothing when nothing was saved; a store that cannot be read logs why.
  virtual std::optional<saved_playback> load() = 0;
  // The queue's entries and label, written whole (and atomically).
  virtual void save_queue(const std::vector<queue_entry>& entries, const std::string& label) = 0;
  // The small values that change often: the place, the modes, the volume.
  virtual void save_state(int64_t position, double seconds, bool shuffle, repeat_mode repeat,
                          double volume, bool muted) = 0;
  // A song stopped being the one played (for play and skip counts). Called
  // on any thread, outside the player's lock.
  virtual void song_listened(const song_listen& listen) { (void)listen; }
};

}  // namespace tamsel::player
