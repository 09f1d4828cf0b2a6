// The scanner's side of the index: what is known, and the changes of one
// scan, written in batched transactions (see library/scan.h). One thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "index/audio_format.h"
#include "index/id_marks.h"
#include "index/sort_key.h"
#include "index/sqlite.h"

namespace tamsel::player {

// What the index holds of one file, to tell whether it changed.
struct known_file {
  int64_t track_id = 0;  // 0: in the unreadable table
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t device = 0, inode = 0;  // of a track's file, to know it under another path
  std::optional<std::string> cover_file;
};

// One change for the next batch.
struct file_change {
  // unchanged: a track's file, not read again, whose folder's cover or whose
  // device and inode (a copy put in its place) may be others now.
  // gone: the file was found by the walk but is no more; dropped from the index.
  enum kind { track, unreadable, unchanged, gone } what = track;
  std::string path;
  int64_t size = 0, mtime_ns = 0;
  int64_t device = 0, inode = 0;          // track, unchanged
  audio_tags tags;                        // what == track
  std::optional<std::string> cover_file;  // track, unchanged
  bool cover_changed = false;             // unchanged
  int64_t track_id = 0;                   // the row to update (0: a new track)
};

// The name an album sorts by: its title, else (an album of files without an
// album tag) its folder's name.
inline const std::string& album_sort_name(const std::string& title,
                                          const std::string& folder_name) {
  return title.empty() ? folder_name : title;
}

class index_writer {
 public:
  // Throws std::runtime_error when ICU's collator cannot be opened. The
  // ids given are kept beside the index file (index/id_marks.h).
  explicit index_writer(sqlite_db& db);

  // Every file the index knows, by path.
  std::unordered_map<std::string, known_file> known_files();

  // Writes `changes` in one transaction and refreshes the albums they touch.
  void apply(const std::vector<file_change>& changes);

  // Drops the given files (tracks and unreadable entries) in one
  // transaction, and albums left without tracks.
  void remove(const std::vector<std::string>& paths);

  // Marks the tracks under folder `dir` available or not (their music
  // folder missing: an unplugged disk); returns how many changed.
  int64_t set_available_under(const std::string& dir, bool available);

  int64_t unreadable_count();

 private:
  void apply_in_transaction(const std::vector<file_change>& changes);
  // One function per kind of change, inside apply's transaction.
  void apply_track(const file_change& change, int64_t now);
  void apply_unreadable(const file_change& change);
  void apply_unchanged(const file_change& change);
  void apply_gone(const file_change& change);
  void write_genres(int64_t track_id, int64_t album_id, const audio_tags& tags);
  // The highest track id given so far, and the search index of the tracks
  // inserted since: see index_new_tracks in writer.cpp.
  int64_t highest_track_id();
  void index_new_tracks(int64_t first_id);
  // Drops the track of the change's path or track id, if any, noting its
  // album for a refresh.
  void drop_track(const file_change& change);
  // Notes the album `track_id` is in now, for a refresh.
  void note_album_of(int64_t track_id);
  // The album of (artist, title), or of (artist, folder) when `title` is
  // empty; made when new.
  int64_t album_for(const std::string& artist, const std::string& title, const std::string& folder,
                    int64_t now);
  void refresh_album(int64_t album_id);

  // Before a commit: the marks beside the index reach past every id given,
  // moved ahead in steps of kIdReserve so that most commits write nothing.
  void keep_id_marks();
  static constexpr int64_t kIdReserve = 1000;

  // Prepared once per writer: a scan runs thousands of them.
  sqlite_stmt& stmt(std::unique_ptr<sqlite_stmt>& slot, const char* sql);

  sqlite_db& db_;
  std::string marks_path_;  // "" for an index in memory
  id_marks marks_;          // as in the file
  sort_collator collator_;
  std::set<int64_t> touched_albums_;
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> album_ids_;
  std::unique_ptr<sqlite_stmt> find_album_, insert_album_, count_album_, drop_album_, update_album_,
      old_album_, insert_track_, update_track_, update_unchanged_, drop_track_, forget_unreadable_,
      add_unreadable_, drop_unreadable_, given_ids_, drop_genres_, add_genre_, highest_track_,
      index_new_tracks_;
};

}  // namespace tamsel::player
