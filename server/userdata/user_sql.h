// What the user store's queries share: a deferred transaction, resetting a
// kept statement, the history columns of a song, and the index's track
// filters as they read over the attached index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/reader.h"
#include "index/sqlite.h"
#include "userdata/user_store.h"

namespace tamsel::player {

// BEGIN (deferred) ... COMMIT, rolled back when left by an exception. Not
// BEGIN IMMEDIATE: with the index attached, that would take the index's
// write lock too, and hold up the library's scan.
class user_transaction {
 public:
  explicit user_transaction(sqlite_db& db) : db_(db) { db_.exec("BEGIN"); }
  ~user_transaction() {
    if (open_) {
      try {
        db_.exec("ROLLBACK");
      } catch (const sqlite_error&) {  // nothing more to undo
      }
    }
  }
  user_transaction(const user_transaction&) = delete;
  user_transaction& operator=(const user_transaction&) = delete;
  void commit() {
    db_.exec("COMMIT");
    open_ = false;
  }

 private:
  sqlite_db& db_;
  bool open_ = true;
};

// Kept statements are reset on every way out.
struct statement_reset {
  sqlite_stmt& stmt;
  ~statement_reset() { stmt.reset(); }
};

// The five columns stats_at reads, of `songs s` (NULL when the song has no
// row) beside `idx.tracks t`.
constexpr const char* kStatsColumns =
    "coalesce(s.play_count, 0), coalesce(s.skip_count, 0), coalesce(s.last_played, 0), "
    "coalesce(s.first_added, t.added), s.favourite_since IS NOT NULL";
song_stats stats_at(const sqlite_stmt& stmt, int first);

// "[7,3,12]", for json_each.
std::string json_id_list(const std::vector<int64_t>& ids);

// The filters of a track list (q, artist, album_id, genre, year) over
// `idx.tracks t`, as " AND ..." clauses with the parameters ?1 (the FTS
// expression), ?2, ?3, ?6 and ?7; ?4 and ?5 are left for a page's limit and
// offset. `key` names the values, for keeping counts. `genre_first`: the
// genre's tracks are listed for the query to start from (a count), rather
// than each track's genre looked up (a page in an order).
struct track_filter_sql {
  std::string and_clauses;
  std::string key;
};
track_filter_sql index_track_filter(const list_query& query, bool genre_first = false);
void bind_track_filter(sqlite_stmt& stmt, const list_query& query);

}  // namespace tamsel::player
