// The request threads' side of the index: the queries behind the API. A
// reader is one SQLite connection with its prepared statements; readers are
// borrowed from a pool, one request at a time, so no connection is ever used
// by two threads at once and none is opened per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/audio_format.h"
#include "index/sort_key.h"
#include "index/sqlite.h"

namespace tamsel::player {

struct track_row {
  int64_t id = 0;
  std::string title, artist, album, album_artist, genre, format;
  std::vector<std::string> genres;  // each genre the track is in (genre shows them joined)
  int64_t track = 0, disc = 0, year = 0, album_id = 0;
  double duration = 0;
  bool has_cover = false;
  bool available = true;  // false: its music folder is missing (an unplugged disk)
  std::string path;       // the backend's own: the API names tracks by id only
  replaygain_tags replaygain;
};

// A track as a queue keeps it: by id and by path.
struct track_ref {
  int64_t id = 0;
  std::string path;
  int64_t album_id = 0;
};

struct album_row {
  int64_t id = 0;
  std::string title, artist;
  std::string folder_name;  // of an album of files without an album tag, else ""
  int64_t year = 0, track_count = 0;
  double duration = 0;
  bool has_cover = false;
};

struct artist_row {
  std::string name;
  int64_t album_count = 0, track_count = 0;
};

// A genre as the tracks' genre tags spell it ("" for tracks without one),
// one whatever its case (genre_key, index/sort_key.h), shown as most of its
// tracks spell it; a track with several genres is in each; its albums are
// those with at least one track of the genre.
struct genre_row {
  std::string name;
  int64_t album_count = 0, track_count = 0;
};

// A year as the tracks' year tags give it (0 for tracks without one): its
// tracks are those tagged with it, its albums those whose year (the latest
// of their tracks') it is.
struct year_row {
  int64_t year = 0, album_count = 0, track_count = 0;
};

template <class Row>
struct result_page {
  int64_t total = 0;
  std::vector<Row> rows;
};

// The orders a list can be sorted in; the API names them (see api/routes).
enum class track_order { artist, album, title, year, duration, added };
enum class album_order { artist, title, year, added };

struct list_query {
  int64_t offset = 0;
  int64_t limit = 100;
  std::string match;  // an FTS5 expression from fts_match_expression, or ""
  bool descending = false;
  std::optional<std::string> artist;  // the albums' artist
  std::optional<int64_t> album_id;
  std::optional<std::string> genre;  // one of the genres a track names, its case aside
  std::optional<int64_t> year;       // of the tracks, or of the albums
  // How many tracks the index holds, when the caller knows (0: unknown); it
  // picks how a search is paged (see index/reader.cpp), never what it gives.
  int64_t library_tracks = 0;
};

struct library_counts {
  int64_t tracks = 0, albums = 0, artists = 0;
  int64_t unreadable = 0;  // files with audio names that could not be read
};

// A folder of a music folder, as its view lists it.
struct folder_row {
  std::string name;
  int64_t track_count = 0;  // under it, at any depth
};

// What a folder holds that the index knows: its folders that hold tracks,
// then its own tracks (by file name), each in the names' order.
struct folder_view {
  std::vector<folder_row> folders;
  std::vector<track_row> tracks;
};

// Where an album's cover comes from.
struct cover_source {
  bool embedded = false;  // a picture inside `path` (an audio file)
  std::string path;
  audio_format format = audio_format::mp3;  // of `path`, when embedded
  int64_t track_id = 0, size = 0, mtime_ns = 0;
};

// A file to serve for a track.
struct track_file {
  std::string path;
  audio_format format = audio_format::mp3;
};

class index_reader {
 public:
  // A reading connection to the index at `path` (throws sqlite_error when it
  // cannot be opened), or one over `db` (an empty index in memory).
  explicit index_reader(const std::string& path);
  explicit index_reader(std::unique_ptr<sqlite_db> db);

  // Whether the index's tables are there (another player may be making them).
  bool has_tables();
  // Changes whenever another connection, of any process, commits.
  int64_t data_version();

  library_counts counts();
  result_page<track_row> tracks(const list_query& query, track_order order);
  // Every id of the list `query` selects (its offset and limit aside), in
  // `order`: what a queue keeps of a list when it starts playing it.
  std::vector<int64_t> track_ids(const list_query& query, track_order order);
  // The same list with each track's path and album: what the player's queue
  // takes of a list it plays.
  std::vector<track_ref> track_refs(const list_query& query, track_order order);
  // The track of the file at `path`, if the index has it.
  std::optional<track_row> track_at_path(const std::string& path);
  std::optional<track_row> track(int64_t id);
  // The tracks of `ids` that exist, in the order of `ids` (an id given
  // twice comes back twice), all read in one statement and so from one
  // state of the index.
  std::vector<track_row> tracks_by_id(const std::vector<int64_t>& ids);
  std::optional<track_file> file_of(int64_t track_id);
  result_page<album_row> albums(const list_query& query, album_order order);
  std::optional<album_row> album(int64_t id);
  std::vector<track_row> album_tracks(int64_t album_id);
  result_page<artist_row> artists(const list_query& query);
  // Every genre in the names' sort order, or those `search` (what the user
  // typed; name_search, index/search_expression.h) finds; `query` gives the
  // page only.
  result_page<genre_row> genres(const list_query& query, std::string_view search = {});
  // Every year present, oldest first (0, no year, before all), or those
  // `search` names: a year ("1994"), the start of one ("199": the 1990s), a
  // decade ("1990s").
  std::vector<year_row> years(std::string_view search = {});
  std::optional<cover_source> cover_of(int64_t album_id);
  // The view of folder `dir` (an absolute path without a trailing slash).
  folder_view folder(const std::string& dir);
  // The ids of the available tracks under `dir`, at any depth, in the
  // order its view shows them: each folder's folders (and what they hold)
  // before its own tracks.
  std::vector<int64_t> folder_track_ids(const std::string& dir);
  // How many tracks are under `dir`, at any depth.
  int64_t track_count_under(const std::string& dir);

 private:
  sort_collator& collator();
  sqlite_stmt& statement(const std::string& sql);
  // The name the genre of `key` is shown with: the spelling most of its
  // tracks have; of spellings as common, the one of the track indexed first.
  std::string shown_spelling(const std::string& key);

  std::unique_ptr<sqlite_db> db_;
  std::unique_ptr<sort_collator> collator_;  // made when genres are first listed
  std::map<std::string, std::unique_ptr<sqlite_stmt>> statements_;
};

// Readers for the request threads: borrow() hands out an idle one (opening a
// new one when all are busy) and takes it back when the lease ends. While the
// index cannot be read (not made yet by another player, or damaged and being
// rebuilt), borrow() hands out readers of an empty index instead, so requests
// get an empty library, never an error.
class index_reader_pool {
 public:
  explicit index_reader_pool(std::string path) : path_(std::move(path)) {}

  class lease {
   public:
    lease(index_reader_pool& pool, std::unique_ptr<index_reader> reader, uint64_t generation)
        : pool_(pool), reader_(std::move(reader)), generation_(generation) {}
    ~lease() { pool_.give_back(std::move(reader_), generation_); }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    index_reader* operator->() const { return reader_.get(); }

   private:
    index_reader_pool& pool_;
    std::unique_ptr<index_reader> reader_;
    uint64_t generation_;  // 0: a reader of the empty index
  };

  lease borrow();

  // The index is damaged: for `duration` (or until index_available), readers
  // are of the empty index, and those of the index are not taken back.
  void index_unavailable(std::chrono::steady_clock::duration duration);
  void index_available();

 private:
  void give_back(std::unique_ptr<index_reader> reader, uint64_t generation);
  lease empty_reader(std::unique_lock<std::mutex>& lock);

  std::string path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<index_reader>> idle_, idle_empty_;
  uint64_t generation_ = 1;  // of the readers of the index
  std::chrono::steady_clock::time_point unavailable_until_{};
};

}  // namespace tamsel::player
