// The user's own data: what the player keeps for the user, apart from the
// index (a cache, which may be deleted or rebuilt at any time). One SQLite
// database, DATA_DIR/user.db ($XDG_DATA_HOME/tamsel/ by default), written in
// transactions, so every change is whole or not at all.
//
// It keeps playback (the queue, the place in it, the modes and the volume),
// the songs' history (plays, skips, last played, favourites, the date each
// was first added), favourite albums and playlists. Songs are named by
// path, never by the index's ids alone: an index built again from nothing
// gives new ids, and a file moved within the library is found again by its
// tags and duration (see sync).
//
// Its connections have the index attached read-only (as `idx`), so that the
// lists joining both (the history views, songs sorted by plays, smart
// playlists) are one query each. Every call is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/reader.h"
#include "index/sqlite.h"
#include "playback/track_catalog.h"
#include "userdata/smart_rule.h"

namespace tamsel::player {

// What the user's data says of one song.
struct song_stats {
  int64_t plays = 0, skips = 0;
  int64_t last_played = 0;  // Unix seconds; 0: never
  int64_t first_added = 0;  // Unix seconds
  bool favourite = false;
};

// A page of tracks (by the index's ids), with what the user's data says of
// each.
struct user_track_page {
  int64_t total = 0;
  std::vector<int64_t> ids;
  std::vector<song_stats> stats;
  std::vector<int64_t> entries;  // of a playlist's page: each row's entry id
  int64_t missing = 0;           // of a playlist: its songs not in the library now
};

enum class history_view { added, played, most_played, favourites };
// The history orders of the songs list (sort=plays, sort=played).
enum class history_order { plays, played };

struct playlist_info {
  int64_t id = 0;
  std::string name;
  std::optional<smart_rule> rule;  // a smart playlist's
  int64_t entries = 0;             // of a plain playlist, missing songs included
  int64_t created = 0, modified = 0;
};

// A song named by the index's id and its path, as the queue keeps it.
struct song_ref {
  int64_t id = 0;
  std::string path;
};

// What importing an M3U file did.
struct m3u_import_result {
  int64_t playlist_id = 0;
  int64_t matched = 0, unmatched = 0;
};

// A refusal of the store's: a bad argument or a name that is not there; the
// API answers it with its message.
struct user_data_error : std::runtime_error {
  enum kind { bad_request, not_found };
  user_data_error(kind what, const std::string& message)
      : std::runtime_error(message), what_kind(what) {}
  kind what_kind;
};

class user_store final : public playback_store {
 public:
  using log_function = std::function<void(const std::string& line)>;
  // The library's revision when no scan runs, else nothing (see sync).
  using settled_revision_function = std::function<std::optional<uint64_t>()>;

  // Nothing is opened yet; `log` gets one line for each problem (a damaged
  // file put aside, a write that failed). `index_path` is the library's
  // index, read only.
  user_store(std::string data_dir, std::string index_path, log_function log);
  ~user_store() override;

  // Creates DATA_DIR (private to the user) and opens or creates user.db. A
  // file that is no database (damaged) is moved aside as user.db.bad and a
  // new one started; one from a newer version of the player is left alone
  // and nothing is kept. False with one line when DATA_DIR cannot be made
  // or nothing can be opened there.
  bool open(std::string* err);
  const std::string& path() const { return path_; }
  bool is_open() const;

  // Where sync learns that the index has settled (no scan running) at a new
  // revision. Unset, sync follows the index's own data version.
  void set_settled_revision(settled_revision_function settled);

  // Brings the songs in line with a settled index: a song whose path has
  // gone takes the path of the one new file with the same title, artist,
  // album and duration (moved within the library); every file new to the
  // user's data is added with the index's date for it (kept from then on,
  // whatever the index does). Called by every other call first; cheap
  // when nothing changed.
  void sync();

  // playback_store
  std::optional<saved_playback> load() override;
  void save_queue(const std::vector<queue_entry>& entries, const std::string& label) override;
  void save_state(int64_t position, double seconds, bool shuffle, repeat_mode repeat, double volume,
                  bool muted) override;
  void song_listened(const song_listen& listen) override;

  // ---- History ----
  // Counts a play or a skip (listen_verdict) of the song at `path` (or of
  // the track `track_id` when its path has changed) at time `when`.
  void record_listen(const song_ref& song, double heard, double duration,
                     std::optional<double> next_at, int64_t when);
  // False when the index has no such track or album.
  bool set_track_favourite(int64_t track_id, bool on);
  bool set_album_favourite(int64_t album_id, bool on);
  user_track_page history(history_view view, int64_t offset, int64_t limit);
  // The favourite albums, most recently marked first: index ids.
  result_page<int64_t> favourite_albums(int64_t offset, int64_t limit);
  bool album_is_favourite(int64_t album_id);
  // The songs list (the index's filters of `query`) by plays or last played.
  user_track_page sorted_tracks(const list_query& query, history_order order);
  std::vector<int64_t> sorted_track_ids(const list_query& query, history_order order);
  // What the user's data says of these tracks (those it knows).
  std::map<int64_t, song_stats> stats_of(const std::vector<int64_t>& track_ids);
  std::vector<int64_t> favourite_track_ids();

  // ---- Playlists (server/userdata/playlists.cpp) ----
  std::vector<playlist_info> playlists();
  std::optional<playlist_info> playlist(int64_t id);
  int64_t create_playlist(const std::string& name, const std::optional<smart_rule>& rule);
  void rename_playlist(int64_t id, const std::string& name);
  void set_playlist_rule(int64_t id, const smart_rule& rule);
  // Deleted playlists are kept until the next delete, for restore_playlist.
  void delete_playlist(int64_t id);
  void restore_playlist(int64_t id);
  // Adds the tracks (index ids; unknown ones left out) at the end, or
  // before the entry `before`. Returns how many were added.
  int64_t add_to_playlist(int64_t id, const std::vector<int64_t>& track_ids,
                          std::optional<int64_t> before = std::nullopt);
  int64_t add_songs_to_playlist(int64_t id, const std::vector<song_ref>& songs);
  void remove_from_playlist(int64_t id, int64_t entry);
  // Moves `entry` before the entry `before` (nothing: to the end).
  void move_in_playlist(int64_t id, int64_t entry, std::optional<int64_t> before);
  // A page of a playlist's songs that the library has; a smart playlist's
  // evaluated now.
  user_track_page playlist_tracks(int64_t id, int64_t offset, int64_t limit);
  std::vector<int64_t> playlist_track_ids(int64_t id);
  // The playlist as M3U8 text, paths relative to `base_dir`.
  std::string export_m3u(int64_t id, const std::string& base_dir);
  // A new playlist named `name` of the songs at `paths` (absolute, in
  // order) that the library has; `unreadable` entries of the file are
  // counted with those it has not.
  m3u_import_result import_playlist(const std::string& name, const std::vector<std::string>& paths,
                                    int64_t unreadable);
  // A page of the songs at `paths` (absolute, in order: a playlist file's)
  // that the library has now, each found by its path; `missing` counts the
  // others and the file's `unreadable` entries. `all`: every one of them.
  user_track_page songs_at_paths(const std::vector<std::string>& paths, int64_t unreadable,
                                 int64_t offset, int64_t limit, bool all);

 private:
  bool open_file(std::string* err);
  void put_state(const char* key, double value);
  void put_state(const char* key, const std::string& value);
  // With mutex_ held, as every function below.
  sqlite_stmt& statement(const std::string& sql);
  bool attach_index(sqlite_db& db);
  void sync_locked();
  // sync_locked, then whether there is a store and an index to read.
  bool ready_locked();
  void reconcile();
  int64_t data_version(const char* schema);
  // Whether the index is as the last sync saw it: then each song's
  // track_id is that of its file in the index (NULL: none), and every track
  // of the index has its song.
  bool songs_follow_index();
  int64_t song_at_path(const std::string& path);
  // The song (made from the index's row when new) of a track; 0: none.
  int64_t song_of_ref(const song_ref& song);
  std::vector<int64_t> songs_of_tracks(const std::vector<int64_t>& track_ids);
  int64_t cached_count(const std::string& sql, const std::string& values,
                       const std::function<void(sqlite_stmt&)>& bind, bool index_only = false);
  // The count kept of `sql` with these values, if any (after every change
  // of either database, none); keep_count keeps one counted otherwise.
  std::optional<int64_t> kept_count(const std::string& sql, const std::string& values,
                                    bool index_only);
  void keep_count(const std::string& sql, const std::string& values, int64_t count,
                  bool index_only);
  void read_rows(sqlite_stmt& stmt, user_track_page* page, bool with_entry);
  user_track_page sorted_locked(const list_query& query, history_order order, bool all);
  // Playlists (playlists.cpp).
  void check_playlist(int64_t id, bool plain);
  void touch_playlist(int64_t id);
  double place_before(int64_t id, std::optional<int64_t> before, int64_t count, double* step,
                      int64_t except = 0);
  void renumber(int64_t id);
  int64_t add_songs(int64_t id, const std::vector<int64_t>& songs, std::optional<int64_t> before);
  user_track_page rule_page(const smart_rule& rule, int64_t offset, int64_t limit, bool all);
  // The FROM of a rule's page: `from`, or walking a tracks' index in its order.
  std::string rule_page_from(const smart_rule& rule, smart_plan plan, const std::string& from);
  user_track_page playlist_page(int64_t id, int64_t offset, int64_t limit, bool all);

  std::string data_dir_;
  std::string path_;
  std::string index_path_;
  log_function log_;
  bool newer_ = false;

  // One connection, for writes and reads alike: a desktop player's requests
  // are few, and each of its queries takes a few milliseconds.
  mutable std::mutex mutex_;
  std::unique_ptr<sqlite_db> db_;  // null: nothing is kept
  bool index_attached_ = false;
  std::unique_ptr<sqlite_stmt> put_number_, put_text_;
  std::map<std::string, std::unique_ptr<sqlite_stmt>> statements_;
  settled_revision_function settled_;
  std::optional<uint64_t> synced_revision_;
  int64_t synced_data_version_ = -1;
  // Counts of the lists, kept while neither database changed.
  uint64_t changes_ = 0;  // raised by every write of ours
  int64_t counted_index_version_ = -1;
  uint64_t counted_changes_ = 0;
  std::map<std::string, int64_t> counts_;
  int64_t index_counted_version_ = -1;
  std::map<std::string, int64_t> index_counts_;  // counts of the index's tracks alone
};

// What a listen counts as: a play when more than half the song, or four
// minutes of it, was heard; else a skip when Next ended it within its first
// 30 seconds; else nothing.
enum class listen_verdict { none, play, skip };
listen_verdict judge_listen(double heard, double duration, std::optional<double> next_at);

}  // namespace tamsel::player
