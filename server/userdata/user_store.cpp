/*
 * Keeps the player's own data in one SQLite file beside the library's index. That data is the
 * saved queue and player state, each song's history and favourites, favourite albums, and paged
 * lists that join it to the index attached as idx. Public methods that touch the file lock mutex_
 * (song_listened does so through record_listen). Those that read both files go through
 * ready_locked, which first brings the songs table in line with the index through sync_locked and
 * reconcile. Statements are kept by SQL text in statements_ and reset on every way out by
 * statement_reset. Writes run in a user_transaction and bump changes_; together with each file's
 * data_version, changes_ decides when the counts kept for list totals are dropped.
 */
#include "userdata/user_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "library/safe_open.h"
#include "userdata/user_sql.h"

namespace tamsel::player {
namespace {

// The version of the schema below. A newer one (a later version of the
// player wrote it) is left as it is: nothing is kept until that version runs
// again, rather than losing what it keeps.
// 1: the queue and the player's state.
// 2: the songs' history and favourites, favourite albums, playlists.
// 3: each song's track_id (the index's id of its file, kept by sync), so
//    that the lists' totals are counted from this file alone.
constexpr int kUserSchemaVersion = 3;

// Every statement is CREATE ... IF NOT EXISTS, so running the whole text at each open adds what an
// older file lacks and leaves existing tables as they are. A column added to an existing table
// needs its own ALTER, as open_file does for schema 2.
constexpr const char* kUserSchema = R"sql(
CREATE TABLE IF NOT EXISTS queue_entries(
  position INTEGER PRIMARY KEY,  -- from 0, in play order
  track_id INTEGER NOT NULL,     -- the index's id when it was queued
  path TEXT NOT NULL,            -- the file, which outlives the id
  album_id INTEGER NOT NULL,
  source_index INTEGER NOT NULL  -- its place in the list started; -1: added by hand
);
CREATE TABLE IF NOT EXISTS player_state(
  key TEXT PRIMARY KEY,
  value ANY
) WITHOUT ROWID;

-- Every song the library has had: named by its path, and by its tags and
-- duration for finding it again when its file moved. Rows are never
-- deleted (a song whose disk is unplugged comes back with its history).
CREATE TABLE IF NOT EXISTS songs(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  duration REAL NOT NULL,
  first_added INTEGER NOT NULL,  -- Unix seconds: when the library first had it
  play_count INTEGER NOT NULL DEFAULT 0,
  skip_count INTEGER NOT NULL DEFAULT 0,
  last_played INTEGER,           -- Unix seconds; NULL: never
  favourite_since INTEGER,       -- Unix seconds; NULL: not a favourite
  track_id INTEGER               -- the index's id of the file at `path`; NULL: not in it
);
CREATE INDEX IF NOT EXISTS songs_by_tags ON songs(title, artist, album);
CREATE INDEX IF NOT EXISTS songs_by_added ON songs(first_added, id);
CREATE INDEX IF NOT EXISTS songs_by_played ON songs(last_played, id)
  WHERE last_played IS NOT NULL;
CREATE INDEX IF NOT EXISTS songs_by_plays ON songs(play_count, last_played, id)
  WHERE play_count > 0;
CREATE INDEX IF NOT EXISTS songs_by_favourite ON songs(favourite_since, id)
  WHERE favourite_since IS NOT NULL;
-- The songs the index has, and those of them with a history: what the
-- lists' totals count, and where a smart playlist's rule starts.
-- A track's song by its id, with what rules ask of it.
CREATE INDEX IF NOT EXISTS songs_in_index ON songs(track_id, last_played, play_count,
  favourite_since, first_added) WHERE track_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS songs_in_index_by_played ON songs(last_played, track_id)
  WHERE track_id IS NOT NULL AND last_played IS NOT NULL;
-- In the order of most played first.
CREATE INDEX IF NOT EXISTS songs_in_index_by_plays ON songs(play_count DESC,
  (last_played IS NULL), last_played DESC, track_id) WHERE track_id IS NOT NULL AND play_count > 0;
CREATE INDEX IF NOT EXISTS songs_in_index_by_favourite ON songs(favourite_since, track_id)
  WHERE track_id IS NOT NULL AND favourite_since IS NOT NULL;

-- Each play counted, for the history a scrobbler or a statistic may want.
CREATE TABLE IF NOT EXISTS plays(
  song_id INTEGER NOT NULL,
  at INTEGER NOT NULL,  -- Unix seconds
  heard REAL NOT NULL   -- seconds
);
CREATE INDEX IF NOT EXISTS plays_by_song ON plays(song_id, at);

-- Albums by what names them in the index (ids change when it is rebuilt).
CREATE TABLE IF NOT EXISTS favourite_albums(
  artist TEXT NOT NULL,
  title TEXT NOT NULL,
  folder TEXT NOT NULL,
  since INTEGER NOT NULL,
  PRIMARY KEY(artist, title, folder)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS favourite_albums_by_since ON favourite_albums(since);

CREATE TABLE IF NOT EXISTS playlists(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  rule TEXT,                  -- a smart playlist's rule (JSON); NULL: a list of songs
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  deleted INTEGER             -- when it was deleted: kept until the next delete, for undo
);
-- A playlist's songs in the order of `place` (any real number: an entry
-- moved takes a place between its new neighbours, so a move writes one row).
CREATE TABLE IF NOT EXISTS playlist_entries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  playlist_id INTEGER NOT NULL,
  song_id INTEGER NOT NULL,
  place REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS playlist_entries_in_order ON playlist_entries(playlist_id, place, id);
)sql";

// user_version is 0 in a file no schema was ever written to, so a new file counts as version 0 and
// gets the full schema.
int schema_version(sqlite_db& db) {
  sqlite_stmt stmt(db, "PRAGMA user_version");
  return stmt.step() ? static_cast<int>(stmt.int_at(0)) : 0;
}

// The time, in Unix seconds.
int64_t now_seconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Seconds heard of a song past which it counts as played, however long it is.
constexpr double kPlayedAfterSeconds = 240;
// Next before this point of a song counts as skipping it.
constexpr double kSkippedBeforeSeconds = 30;

}  // namespace

// Decides what one listen counts as. A play needs more than half of a known, finite duration, or
// at least 240 seconds heard. Only when it is not a play does moving on before 30 seconds make it
// a skip. For example, 160 of 300 seconds is a play (over 150); 20 of 600 seconds with next_at 10
// is a skip; 20 seconds with no next_at is neither.
listen_verdict judge_listen(double heard, double duration, std::optional<double> next_at) {
  // A NaN, infinite or negative heard counts as nothing heard, so it can only end as a skip or
  // none.
  if (!std::isfinite(heard) || heard <= 0) heard = 0;
  // A duration of 0 or less, or one that is not finite, leaves only the 240-second rule.
  const bool most = duration > 0 && std::isfinite(duration) && heard > duration / 2;
  if (most || heard >= kPlayedAfterSeconds) return listen_verdict::play;
  if (next_at && std::isfinite(*next_at) && *next_at < kSkippedBeforeSeconds) {
    return listen_verdict::skip;
  }
  return listen_verdict::none;
}

// ---- Opening --------------------------------------------------------------

user_store::user_store(std::string data_dir, std::string index_path, log_function log)
    : data_dir_(std::move(data_dir)),
      path_(data_dir_ + "/user.db"),
      index_path_(std::move(index_path)),
      log_(std::move(log)) {}

user_store::~user_store() = default;

// Creates DATA_DIR and opens the file; when the file is not a usable database of ours, it is moved
// aside and a new one is started. A file with a newer schema is left alone, and open still
// succeeds with db_ unset, so the player runs without keeping anything.
bool user_store::open(std::string* err) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!make_private_directories(data_dir_, err)) {
    *err = "DATA_DIR: " + *err;
    return false;
  }
  std::string why;
  if (open_file(&why)) return true;
  // open_file sets newer_ only for a schema above kUserSchemaVersion; any other failure falls
  // through to moving the file aside.
  if (newer_) {
    log_(path_ + ": " + why + "; left as it is, and the queue is not kept this time");
    return true;
  }
  // Not a database of ours: kept aside for the user, never deleted.
  const std::string aside = path_ + ".bad";
  // rename keeps the old bytes for the user, and a failed rename ends open with errno's message.
  // The -wal and -shm files SQLite keeps beside a WAL database are removed next, so the fresh file
  // starts without them.
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    *err = path_ + ": " + why + ", and it cannot be moved aside: " + std::strerror(errno);
    return false;
  }
  ::unlink((path_ + "-wal").c_str());
  ::unlink((path_ + "-shm").c_str());
  log_(path_ + ": " + why + "; moved aside as " + aside + ", starting afresh");
  // A second failure, now on a new file, becomes the error of open.
  if (!open_file(&why)) {
    *err = path_ + ": " + why;
    return false;
  }
  return true;
}

bool user_store::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ != nullptr;
}

// Reopens path_ from scratch. The kept statements are dropped first, then the schema is brought to
// kUserSchemaVersion in one transaction. db_ is assigned only after every step has succeeded, so
// on any sqlite_error db_ stays null and the store reads as closed.
bool user_store::open_file(std::string* err) {
  try {
    statements_.clear();
    db_.reset();
    put_number_.reset();
    put_text_.reset();
    index_attached_ = false;
    auto db = std::make_unique<sqlite_db>(path_, false);
    // WAL: a write is one append, and a crash leaves the last whole one;
    // FULL: committed means on the disk.
    db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    const int version = schema_version(*db);
    // Returns before the transaction below, so a file with a newer schema gets no write at all.
    if (version > kUserSchemaVersion) {
      newer_ = true;
      *err = "written by a newer version of the player (schema " + std::to_string(version) + ")";
      return false;
    }
    {
      user_transaction transaction(*db);
      // Songs kept by schema 2 learn their track_id at the first sync.
      if (version == 2) db->exec("ALTER TABLE songs ADD COLUMN track_id INTEGER");
      db->exec(kUserSchema);
      // Written in the same transaction as the tables, so the version and the tables are committed
      // together or not at all.
      db->exec(("PRAGMA user_version = " + std::to_string(kUserSchemaVersion)).c_str());
      transaction.commit();
    }
    ::chmod(path_.c_str(), 0600);
    // Both are prepared on the new connection before it is stored in db_. put_state uses them
    // without a check, so they must exist whenever db_ does.
    put_number_ = std::make_unique<sqlite_stmt>(
        *db, "INSERT OR REPLACE INTO player_state(key, value) VALUES (?1, ?2)");
    put_text_ = std::make_unique<sqlite_stmt>(
        *db, "INSERT OR REPLACE INTO player_state(key, value) VALUES (?1, ?2)");
    db_ = std::move(db);
    // A missing index is not an error here; sync_locked tries to attach it again before each use.
    attach_index(*db_);
    return true;
  } catch (const sqlite_error& e) {
    put_number_.reset();
    put_text_.reset();
    *err = e.what();
    return false;
  }
}

// The index is attached once it exists (attaching a missing file would
// create it, and the index is the library's to make).
bool user_store::attach_index(sqlite_db& db) {
  // Attaches at most once per connection; open_file clears index_attached_ whenever it opens a new
  // connection.
  if (index_attached_) return true;
  struct stat st {};
  // Only an existing regular file is attached, since ATTACH of a missing path would create an
  // empty database there.
  if (index_path_.empty() || ::stat(index_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  try {
    // The path is bound as a parameter instead of being pasted into the SQL, so it needs no
    // quoting.
    sqlite_stmt attach(db, "ATTACH DATABASE ?1 AS idx");
    attach.bind(1, std::string_view(index_path_));
    attach.step();
    index_attached_ = true;
  } catch (const sqlite_error& e) {
    // A failure is logged and leaves index_attached_ false, so the next sync tries again.
    log_(path_ + ": cannot read the index " + index_path_ + " beside it: " + e.what());
  }
  return index_attached_;
}

// Prepares each distinct SQL text once and keeps it in statements_ for the life of the connection.
// The statement is reset before it is handed out, and the caller resets it again through
// statement_reset. Callers build their SQL from fixed fragments with the values bound, so the map
// holds one entry per query shape.
sqlite_stmt& user_store::statement(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    it = statements_.emplace(sql, std::make_unique<sqlite_stmt>(*db_, sql)).first;
  }
  it->second->reset();
  return *it->second;
}

// ---- Following the index --------------------------------------------------

void user_store::set_settled_revision(settled_revision_function settled) {
  std::lock_guard<std::mutex> lock(mutex_);
  // sync_locked asks settled_ for the index's revision; when none is set, data_version alone
  // decides whether to reconcile.
  settled_ = std::move(settled);
}

void user_store::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
}

// The gate for methods that read both files. It first follows the index, then reports whether both
// the user file and the index are usable.
bool user_store::ready_locked() {
  sync_locked();
  return db_ != nullptr && index_attached_;
}

// Runs reconcile only when something may have changed: the index's data_version and the revision
// from settled_ are both compared with those recorded at the last reconcile.
void user_store::sync_locked() {
  if (db_ == nullptr || !attach_index(*db_)) return;
  std::optional<uint64_t> revision;
  if (settled_) {
    revision = settled_();
    if (!revision) return;  // a scan runs
  }
  try {
    const int64_t version = data_version("idx");
    if (version == synced_data_version_ && revision == synced_revision_) return;
    reconcile();
    // The versions are recorded only after reconcile returns, so an exception inside it leaves
    // them unchanged and the next call tries again.
    synced_revision_ = revision;
    synced_data_version_ = version;
  } catch (const sqlite_error& e) {
    // The index being made or rebuilt: tried again at the next call.
    log_(path_ + ": cannot follow the index: " + e.what());
  }
}

// Holds only while the index's data_version is still the one recorded at the last reconcile, and
// that recorded value is not negative. Only then does every song's track_id still name the file at
// its path.
bool user_store::songs_follow_index() {
  return synced_data_version_ >= 0 && data_version("idx") == synced_data_version_;
}

int64_t user_store::data_version(const char* schema) {
  sqlite_stmt& stmt = statement(std::string("PRAGMA ") + schema + ".data_version");
  statement_reset guard{stmt};
  return stmt.step() ? stmt.int_at(0) : 0;
}

// Brings songs in line with the index in one transaction. It finds files new to the user data and
// moves a lost song's row to its new path when the match is unambiguous. Then it adds rows for the
// other new files, refreshes changed tags, and sets every track_id to the id of the file now at
// its path.
void user_store::reconcile() {
  struct song_tags {
    int64_t id = 0;  // the song's, for one of the user's data
    std::string path;
    double duration = 0;
  };
  // Joins title, artist and album with the unit separator byte, so ("ab", "c", "d") and ("a",
  // "bc", "d") give different keys.
  auto key_of = [](const sqlite_stmt& s, int first) {
    return s.text_at(first) + '\x1f' + s.text_at(first + 1) + '\x1f' + s.text_at(first + 2);
  };
  // Files the user's data does not know yet, by their tags.
  std::unordered_map<std::string, std::vector<song_tags>> newcomers;
  {
    // Read before the transaction begins. Only tracks whose path has no songs row are candidates.
    sqlite_stmt& stmt = statement(
        "SELECT t.title, t.artist, t.album, t.path, t.duration FROM idx.tracks t"
        " WHERE NOT EXISTS (SELECT 1 FROM songs s WHERE s.path = t.path)");
    statement_reset guard{stmt};
    while (stmt.step()) {
      // Files with the same tags share one key; each keeps its own path and duration for the
      // matching below.
      newcomers[key_of(stmt, 0)].push_back({0, stmt.text_at(3), stmt.real_at(4)});
    }
  }
  user_transaction transaction(*db_);
  int64_t moved = 0;
  // With no new files there is nothing to move, insert or retag, and only the track_ids below are
  // refreshed.
  if (!newcomers.empty()) {
    // Songs whose file the index no longer has: moved, when exactly one new
    // file has the same tags and duration and no other lost song has them.
    std::unordered_map<std::string, std::vector<song_tags>> lost;
    {
      // Songs with an empty title are never matched, and a lost song is kept only when some new
      // file has exactly its tags.
      sqlite_stmt& stmt = statement(
          "SELECT s.title, s.artist, s.album, s.id, s.duration FROM songs s"
          " WHERE s.title <> '' AND NOT EXISTS (SELECT 1 FROM idx.tracks t WHERE t.path = s.path)");
      statement_reset guard{stmt};
      while (stmt.step()) {
        const std::string key = key_of(stmt, 0);
        if (newcomers.count(key) != 0) lost[key].push_back({stmt.int_at(3), "", stmt.real_at(4)});
      }
    }
    constexpr double kSameDuration = 1.0;  // seconds: the same file read again
    for (const auto& [key, songs] : lost) {
      // Two lost songs with the same tags would compete for the same files, so neither of them
      // moves.
      if (songs.size() != 1) continue;
      const song_tags& song = songs.front();
      const song_tags* match = nullptr;
      int matches = 0;
      for (const song_tags& file : newcomers[key]) {
        // Within one second either way: a song of 200.0 seconds matches a file of 200.8 but not
        // one of 201.5.
        if (std::fabs(file.duration - song.duration) <= kSameDuration) {
          match = &file;
          ++matches;
        }
      }
      // No file, or several files, with the same tags and duration is ambiguous, and the song
      // stays lost.
      if (matches != 1) continue;
      // track_id is cleared here and set from the new path by the update further down, in the same
      // transaction.
      sqlite_stmt& update = statement("UPDATE songs SET path = ?2, track_id = NULL WHERE id = ?1");
      statement_reset guard{update};
      update.bind(1, song.id).bind(2, std::string_view(match->path));
      update.step();
      ++moved;
    }
    {
      // Runs after the moves, so a moved file's path already has a songs row and is skipped;
      // inserting it first would clash with path being UNIQUE. first_added takes the index's added
      // time.
      sqlite_stmt& insert = statement(
          "INSERT INTO songs(path, title, artist, album, duration, first_added, track_id)"
          " SELECT t.path, t.title, t.artist, t.album, t.duration, t.added, t.id FROM idx.tracks t"
          " WHERE NOT EXISTS (SELECT 1 FROM songs s WHERE s.path = t.path)");
      statement_reset guard{insert};
      insert.step();
    }
    // Tags changed since (a song retagged) are what a later move is found by.
    {
      // Keeps the stored tags current, so a later move of a retagged file is matched by its new
      // tags. A duration within 0.5 seconds of the stored one is left unchanged.
      sqlite_stmt& update = statement(
          "UPDATE songs SET title = t.title, artist = t.artist, album = t.album,"
          " duration = t.duration FROM idx.tracks t WHERE t.path = songs.path"
          " AND (songs.title <> t.title OR songs.artist <> t.artist OR songs.album <> t.album"
          " OR abs(songs.duration - t.duration) > 0.5)");
      statement_reset guard{update};
      update.step();
    }
  }
  // Each song's track_id: that of the index's file at its path now (ids
  // change when the index is built again; a file gone takes NULL).
  {
    // First clears any track_id whose track is gone or now has another path, as happens when the
    // index is rebuilt with new ids. The next update then fills every NULL from the file at the
    // song's path.
    sqlite_stmt& gone = statement(
        "UPDATE songs SET track_id = NULL WHERE track_id IS NOT NULL AND NOT EXISTS"
        " (SELECT 1 FROM idx.tracks t WHERE t.id = songs.track_id AND t.path = songs.path)");
    statement_reset guard{gone};
    gone.step();
    sqlite_stmt& found = statement(
        "UPDATE songs SET track_id = t.id FROM idx.tracks t"
        " WHERE songs.track_id IS NULL AND t.path = songs.path");
    statement_reset found_guard{found};
    found.step();
  }
  transaction.commit();
  // changes_ tells kept_count that this connection's own commit made the kept counts stale, since
  // data_version does not change for it.
  ++changes_;
  if (moved > 0) {
    log_("user data: " + std::to_string(moved) + " moved song(s) found again by their tags");
  }
}

// ---- Playback -------------------------------------------------------------

std::optional<saved_playback> user_store::load() {
  // Returns nullopt when nothing was ever saved (no queue entries and no state rows) or when
  // reading fails, so the caller keeps its defaults.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return std::nullopt;
  try {
    saved_playback saved;
    bool any = false;
    {
      sqlite_stmt stmt(*db_,
                       "SELECT track_id, path, album_id, source_index FROM queue_entries"
                       " ORDER BY position");
      while (stmt.step()) {
        queue_entry e;
        e.track = {stmt.int_at(0), stmt.text_at(1), stmt.int_at(2)};
        // Any negative stored source_index reads back as -1, the marker for an entry added by
        // hand.
        e.source_index = stmt.int_at(3) < 0 ? -1 : stmt.int_at(3);
        saved.entries.push_back(std::move(e));
        any = true;
      }
    }
    sqlite_stmt stmt(*db_, "SELECT key, value FROM player_state");
    while (stmt.step()) {
      any = true;
      const std::string key = stmt.text_at(0);
      // Every value is also read as a number. The text keys label and repeat are handled before
      // the finiteness test, so their text is not skipped as not finite.
      const double number = stmt.real_at(1);
      const bool finite = !stmt.null_at(1) && std::isfinite(number);
      if (key == "label") {
        saved.label = stmt.text_at(1);
      } else if (key == "repeat") {
        // An unknown repeat name falls back to off.
        saved.repeat = repeat_from_name(stmt.text_at(1)).value_or(repeat_mode::off);
      } else if (!finite) {
        continue;  // a value a hand edit broke: the default stays
      } else if (key == "position") {
        // put_state stores position as a double, and it is truncated back to an integer here.
        saved.position = static_cast<int64_t>(number);
      } else if (key == "seconds") {
        saved.seconds = std::max(0.0, number);
      } else if (key == "shuffle") {
        saved.shuffle = number != 0;
      } else if (key == "volume") {
        // volume is clamped to 0 to 1 and seconds to at least 0, whatever a hand edit wrote.
        saved.volume = std::clamp(number, 0.0, 1.0);
      } else if (key == "muted") {
        saved.muted = number != 0;
      }
    }
    if (!any) return std::nullopt;
    return saved;
  } catch (const sqlite_error& e) {
    log_(path_ + ": cannot read the saved queue: " + e.what());
    return std::nullopt;
  }
}

// Rewrites the whole queue in one transaction. The old rows are deleted and the entries inserted
// with positions 0, 1, 2, … in the given order. The label goes into the same commit, so the queue
// and its label are stored together or not at all.
void user_store::save_queue(const std::vector<queue_entry>& entries, const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return;
  try {
    user_transaction transaction(*db_);
    db_->exec("DELETE FROM queue_entries");
    sqlite_stmt insert(*db_,
                       "INSERT INTO queue_entries(position, track_id, path, album_id, source_index)"
                       " VALUES (?1, ?2, ?3, ?4, ?5)");
    int64_t position = 0;
    for (const queue_entry& e : entries) {
      // Reset before each row, since a statement that has been stepped must be reset before it can
      // run again.
      insert.reset();
      insert.bind(1, position++)
          .bind(2, e.track.id)
          .bind(3, std::string_view(e.track.path))
          .bind(4, e.track.album_id)
          .bind(5, e.source_index);
      insert.step();
    }
    put_state("label", label);
    transaction.commit();
  } catch (const sqlite_error& e) {
    // A full disk: the queue is kept in memory and written at its next change.
    log_(path_ + ": cannot save the queue: " + e.what());
  }
}

void user_store::save_state(int64_t position, double seconds, bool shuffle, repeat_mode repeat,
                            double volume, bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return;
  try {
    user_transaction transaction(*db_);
    put_state("position", static_cast<double>(position));
    // Rounded to tenths: 12.345 becomes 123.45, rounds to 123, and is stored as 12.3.
    put_state("seconds", std::round(seconds * 10) / 10);
    put_state("shuffle", shuffle ? 1.0 : 0.0);
    // repeat is stored by name, which load reads back through repeat_from_name.
    put_state("repeat", std::string(repeat_name(repeat)));
    put_state("volume", volume);
    put_state("muted", muted ? 1.0 : 0.0);
    transaction.commit();
  } catch (const sqlite_error& e) {
    log_(path_ + ": cannot save the player's state: " + e.what());
  }
}

// Uses the statement prepared in open_file. Callers hold mutex_ and an open transaction, and an
// sqlite_error propagates to the caller's catch.
void user_store::put_state(const char* key, double value) {
  put_number_->reset();
  put_number_->bind(1, std::string_view(key)).bind(2, value);
  put_number_->step();
}

void user_store::put_state(const char* key, const std::string& value) {
  put_text_->reset();
  put_text_->bind(1, std::string_view(key)).bind(2, std::string_view(value));
  put_text_->step();
}

// ---- Songs ----------------------------------------------------------------

int64_t user_store::song_at_path(const std::string& path) {
  // Returns 0 when the path has no row; rowids that SQLite assigns itself start at 1.
  sqlite_stmt& find = statement("SELECT id FROM songs WHERE path = ?1");
  statement_reset guard{find};
  find.bind(1, std::string_view(path));
  return find.step() ? find.int_at(0) : 0;
}

// Finds the songs row for a track the player names by index id and path, adding it from the index
// when the path has none. With an empty path, the path of song.id in the index is used; a
// non-empty path is kept as given. Returns 0 when there is no path, or when the index has no file
// at that path.
int64_t user_store::song_of_ref(const song_ref& song) {
  std::string path = song.path;
  if (index_attached_ && song.id > 0) {
    // The id's file, when the path given is not the index's (any more).
    sqlite_stmt& by_id = statement("SELECT path FROM idx.tracks WHERE id = ?1");
    statement_reset guard{by_id};
    by_id.bind(1, song.id);
    if (by_id.step() && (path.empty() || song_at_path(path) == 0)) {
      const std::string indexed = by_id.text_at(0);
      if (path.empty() || indexed == path) path = indexed;
    }
  }
  if (path.empty()) return 0;
  if (const int64_t id = song_at_path(path); id != 0) return id;
  if (index_attached_) {
    sqlite_stmt& insert = statement(
        "INSERT INTO songs(path, title, artist, album, duration, first_added, track_id)"
        " SELECT path, title, artist, album, duration, added, id FROM idx.tracks WHERE path = ?1");
    statement_reset guard{insert};
    insert.bind(1, std::string_view(path));
    insert.step();
    // changes() is 0 when idx.tracks has no row with this path; then no row was added and 0 is
    // returned.
    if (db_->changes() > 0) return db_->last_insert_id();
  }
  return 0;
}

// Maps index track ids to songs ids, adding a songs row for each track that has none. The result
// follows the order of track_ids; ids the index lacks are left out, so the result can be shorter.
std::vector<int64_t> user_store::songs_of_tracks(const std::vector<int64_t>& track_ids) {
  std::vector<int64_t> songs;
  if (track_ids.empty() || !index_attached_) return songs;
  const std::string list = json_id_list(track_ids);
  {
    // OR IGNORE skips tracks whose path already has a songs row, since path is UNIQUE.
    sqlite_stmt& insert = statement(
        "INSERT OR IGNORE INTO songs(path, title, artist, album, duration, first_added, track_id)"
        " SELECT t.path, t.title, t.artist, t.album, t.duration, t.added, t.id"
        " FROM json_each(?1) j JOIN idx.tracks t ON t.id = j.value");
    statement_reset guard{insert};
    insert.bind(1, std::string_view(list));
    insert.step();
  }
  // CROSS JOIN makes SQLite walk the id list first, and ORDER BY j.key (the position in the JSON
  // array) returns the songs in the order given. A repeated id returns its song once for each
  // occurrence.
  sqlite_stmt& select = statement(
      "SELECT s.id FROM json_each(?1) j CROSS JOIN idx.tracks t ON t.id = j.value"
      " CROSS JOIN songs s ON s.path = t.path ORDER BY j.key");
  statement_reset guard{select};
  select.bind(1, std::string_view(list));
  while (select.step()) songs.push_back(select.int_at(0));
  return songs;
}

void user_store::song_listened(const song_listen& listen) {
  // Counts the listen at the current time; record_listen takes the time as a parameter.
  record_listen({listen.track.id, listen.track.path}, listen.heard, listen.duration, listen.next_at,
                now_seconds());
}

// Follows the index first, so a newly indexed file can be found, then counts the listen in one
// transaction. An early return for no song or no verdict leaves the transaction uncommitted, so a
// songs row that song_of_ref just inserted is rolled back with it.
void user_store::record_listen(const song_ref& song, double heard, double duration,
                               std::optional<double> next_at, int64_t when) {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
  if (!db_) return;
  try {
    user_transaction transaction(*db_);
    const int64_t id = song_of_ref(song);
    if (id == 0) return;
    // A duration the player did not know is taken from the songs row, so the half-heard rule can
    // still apply.
    if (duration <= 0) {
      sqlite_stmt& known = statement("SELECT duration FROM songs WHERE id = ?1");
      statement_reset guard{known};
      known.bind(1, id);
      if (known.step()) duration = known.real_at(0);
    }
    const listen_verdict verdict = judge_listen(heard, duration, next_at);
    if (verdict == listen_verdict::none) return;
    if (verdict == listen_verdict::play) {
      sqlite_stmt& count =
          statement("UPDATE songs SET play_count = play_count + 1, last_played = ?2 WHERE id = ?1");
      statement_reset guard{count};
      count.bind(1, id).bind(2, when);
      count.step();
      sqlite_stmt& log = statement("INSERT INTO plays(song_id, at, heard) VALUES (?1, ?2, ?3)");
      statement_reset log_guard{log};
      // heard is stored rounded to tenths of a second, as save_state does with seconds.
      log.bind(1, id).bind(2, when).bind(3, std::round(heard * 10) / 10);
      log.step();
    } else {
      // A skip only counts; it changes neither last_played nor the plays log.
      sqlite_stmt& count = statement("UPDATE songs SET skip_count = skip_count + 1 WHERE id = ?1");
      statement_reset guard{count};
      count.bind(1, id);
      count.step();
    }
    transaction.commit();
    ++changes_;
  } catch (const sqlite_error& e) {
    log_(path_ + ": cannot count a play: " + e.what());
  }
}

// ---- Favourites -----------------------------------------------------------

bool user_store::set_track_favourite(int64_t track_id, bool on) {
  // Needs both files, and returns false when the index has no such track. Turning a favourite on
  // keeps an earlier favourite_since through coalesce, so favouring a song twice does not move it
  // in the favourites list.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_locked()) return false;
  user_transaction transaction(*db_);
  const std::vector<int64_t> songs = songs_of_tracks({track_id});
  if (songs.empty()) return false;
  sqlite_stmt& update = statement(
      on ? "UPDATE songs SET favourite_since = coalesce(favourite_since, ?2) WHERE id = ?1"
         : "UPDATE songs SET favourite_since = NULL WHERE id = ?1 AND ?2 IS NOT NULL");
  statement_reset guard{update};
  update.bind(1, songs.front()).bind(2, now_seconds());
  update.step();
  transaction.commit();
  ++changes_;
  return true;
}

// An album is stored by the artist, title and folder read from idx.albums, since album ids change
// when the index is rebuilt. An id the index lacks returns false. INSERT OR IGNORE keeps the first
// since when an album is favoured again.
bool user_store::set_album_favourite(int64_t album_id, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_locked()) return false;
  user_transaction transaction(*db_);
  sqlite_stmt& album = statement("SELECT artist, title, folder FROM idx.albums WHERE id = ?1");
  statement_reset album_guard{album};
  album.bind(1, album_id);
  if (!album.step()) return false;
  sqlite_stmt& change =
      statement(on ? "INSERT OR IGNORE INTO favourite_albums(artist, title, folder, since)"
                     " VALUES (?1, ?2, ?3, ?4)"
                   : "DELETE FROM favourite_albums WHERE artist = ?1 AND title = ?2 AND folder = ?3"
                     " AND ?4 IS NOT NULL");
  statement_reset guard{change};
  change.bind(1, std::string_view(album.text_at(0)))
      .bind(2, std::string_view(album.text_at(1)))
      .bind(3, std::string_view(album.text_at(2)))
      .bind(4, now_seconds());
  change.step();
  transaction.commit();
  ++changes_;
  return true;
}

// True when a favourite_albums row has the same artist, title and folder as the album with this
// id.
bool user_store::album_is_favourite(int64_t album_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_locked()) return false;
  sqlite_stmt& stmt = statement(
      "SELECT 1 FROM idx.albums a CROSS JOIN favourite_albums f ON f.artist = a.artist"
      " AND f.title = a.title AND f.folder = a.folder WHERE a.id = ?1");
  statement_reset guard{stmt};
  stmt.bind(1, album_id);
  return stmt.step();
}

result_page<int64_t> user_store::favourite_albums(int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_page<int64_t> page;
  if (!ready_locked()) return page;
  const char* from =
      " FROM favourite_albums f CROSS JOIN idx.albums a ON a.artist = f.artist"
      " AND a.title = f.title AND a.folder = f.folder";
  // The total is a kept count with no values, since the SQL text alone names this query. A
  // favourite album the index no longer has drops out of both the total and the rows.
  page.total = cached_count(std::string("SELECT count(*)") + from, "", [](sqlite_stmt&) {});
  sqlite_stmt& stmt = statement(std::string("SELECT a.id") + from +
                                " ORDER BY f.since DESC, a.id DESC LIMIT ?1 OFFSET ?2");
  statement_reset guard{stmt};
  stmt.bind(1, limit).bind(2, offset);
  while (stmt.step()) page.rows.push_back(stmt.int_at(0));
  return page;
}

std::vector<int64_t> user_store::favourite_track_ids() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> ids;
  if (!ready_locked()) return ids;
  // Only favourite songs whose path the index has are returned, newest favourite first; s.id
  // breaks ties between equal times.
  sqlite_stmt& stmt = statement(
      "SELECT t.id FROM songs s CROSS JOIN idx.tracks t ON t.path = s.path"
      " WHERE s.favourite_since IS NOT NULL ORDER BY s.favourite_since DESC, s.id DESC");
  statement_reset guard{stmt};
  while (stmt.step()) ids.push_back(stmt.int_at(0));
  return ids;
}

// ---- Lists ----------------------------------------------------------------

int64_t user_store::cached_count(const std::string& sql, const std::string& values,
                                 const std::function<void(sqlite_stmt&)>& bind, bool index_only) {
  // Returns a kept count while it still holds. Otherwise it runs the count with bind and keeps the
  // result under the SQL text plus the values. index_only counts depend on the index alone and
  // survive writes to the user file.
  if (auto kept = kept_count(sql, values, index_only)) return *kept;
  sqlite_stmt& stmt = statement(sql);
  statement_reset guard{stmt};
  bind(stmt);
  const int64_t count = stmt.step() ? stmt.int_at(0) : 0;
  keep_count(sql, values, count, index_only);
  return count;
}

std::optional<int64_t> user_store::kept_count(const std::string& sql, const std::string& values,
                                              bool index_only) {
  // A count of a list over 100,000 songs costs milliseconds, its page a
  // fraction of one: counts are kept until either database changes, those
  // of the index alone until the index changes.
  const int64_t index_version = data_version("idx");
  // For example, index version 2 and main version 5 give 2 × 1000003 + 5 = 2000011. A change to
  // either version, or to changes_, drops the counts that read the user file.
  const int64_t version = index_version * 1000003 + data_version("main");
  if (version != counted_index_version_ || changes_ != counted_changes_) {
    counts_.clear();
    counted_index_version_ = version;
    counted_changes_ = changes_;
  }
  // Counts that read only the index are dropped only when the index's version changes.
  if (index_version != index_counted_version_) {
    index_counts_.clear();
    index_counted_version_ = index_version;
  }
  const std::map<std::string, int64_t>& counts = index_only ? index_counts_ : counts_;
  // The key joins the SQL text and the values with the unit separator, as the filters' keys join
  // their values.
  if (auto it = counts.find(sql + '\x1f' + values); it != counts.end()) return it->second;
  return std::nullopt;
}

void user_store::keep_count(const std::string& sql, const std::string& values, int64_t count,
                            bool index_only) {
  std::map<std::string, int64_t>& counts = index_only ? index_counts_ : counts_;
  // At more than 256 kept counts the map is emptied rather than trimmed, which bounds its size.
  if (counts.size() > 256) counts.clear();
  counts[sql + '\x1f' + values] = count;
}

// Rows hold t.id, then the five kStatsColumns, which stats_at reads from column 1 to 5. When
// with_entry is set, a seventh column holds the entry.
void user_store::read_rows(sqlite_stmt& stmt, user_track_page* page, bool with_entry) {
  while (stmt.step()) {
    page->ids.push_back(stmt.int_at(0));
    page->stats.push_back(stats_at(stmt, 1));
    if (with_entry) page->entries.push_back(stmt.int_at(6));
  }
}

// History lists over the songs the index has. Each list is driven by one of the songs' partial
// indexes, and each row's track is found by path. Songs whose file the index lacks drop out of
// both the page and the total.
user_track_page user_store::history(history_view view, int64_t offset, int64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_track_page page;
  if (!ready_locked()) return page;
  // Driven by the songs' index of the order (CROSS JOIN keeps SQLite from
  // walking the tracks instead), each row's track found by its path.
  std::string where, order;
  switch (view) {
    case history_view::added:
      order = " ORDER BY s.first_added DESC, s.id DESC";
      break;
    case history_view::played:
      where = " WHERE s.last_played IS NOT NULL";
      order = " ORDER BY s.last_played DESC, s.id DESC";
      break;
    case history_view::most_played:
      where = " WHERE s.play_count > 0";
      order = " ORDER BY s.play_count DESC, s.last_played DESC, s.id DESC";
      break;
    case history_view::favourites:
      where = " WHERE s.favourite_since IS NOT NULL";
      order = " ORDER BY s.favourite_since DESC, s.id DESC";
      break;
  }
  const std::string from = " FROM songs s CROSS JOIN idx.tracks t ON t.path = s.path" + where;
  // While the songs follow the index, the songs it has are those with a
  // track_id: the total is counted from one of their indexes, without the
  // index's tracks.
  const std::string count =
      songs_follow_index()
          ? "SELECT count(*) FROM songs s WHERE s.track_id IS NOT NULL" +
                (where.empty() ? std::string() : " AND" + where.substr(std::strlen(" WHERE")))
          : "SELECT count(*)" + from;
  // The count's SQL differs by songs_follow_index, so each form is kept apart in the count cache.
  // For played, the WHERE is rewritten to " AND s.last_played IS NOT NULL" after the track_id
  // test.
  page.total = cached_count(count, "", [](sqlite_stmt&) {});
  sqlite_stmt& stmt = statement(std::string("SELECT t.id, ") + kStatsColumns + from + order +
                                " LIMIT ?1 OFFSET ?2");
  statement_reset guard{stmt};
  stmt.bind(1, limit).bind(2, offset);
  read_rows(stmt, &page, false);
  return page;
}

// Returns the history of the given index track ids, keyed by track id. A track with no songs row,
// or missing from the index, gets no entry.
std::map<int64_t, song_stats> user_store::stats_of(const std::vector<int64_t>& track_ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<int64_t, song_stats> out;
  if (track_ids.empty() || !ready_locked()) return out;
  sqlite_stmt& stmt = statement(std::string("SELECT t.id, ") + kStatsColumns +
                                " FROM json_each(?1) j CROSS JOIN idx.tracks t ON t.id = j.value"
                                " CROSS JOIN songs s ON s.path = t.path");
  statement_reset guard{stmt};
  stmt.bind(1, std::string_view(json_id_list(track_ids)));
  while (stmt.step()) out[stmt.int_at(0)] = stats_at(stmt, 1);
  return out;
}

user_track_page user_store::sorted_tracks(const list_query& query, history_order order) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sorted_locked(query, order, false);
}

std::vector<int64_t> user_store::sorted_track_ids(const list_query& query, history_order order) {
  std::lock_guard<std::mutex> lock(mutex_);
  // all reads every row from offset 0, ignoring the query's offset and limit.
  return sorted_locked(query, order, true).ids;
}

// The list in two parts: the songs with a history (plays, or a last play)
// from the songs' index of that order, then the rest in artist order; by
// plays (or last played), most first, unless `query.descending` asks for
// the reverse. Each part is a walk of an index, so a page costs about its
// own rows, never a sort of the whole library.
user_track_page user_store::sorted_locked(const list_query& query, history_order order, bool all) {
  user_track_page page;
  if (!ready_locked()) return page;
  const track_filter_sql filter = index_track_filter(query);
  // by_plays takes songs with a play count, ordered by that count; otherwise it takes songs with a
  // last play, ordered by that time.
  const bool by_plays = order == history_order::plays;
  const char* has_history = by_plays ? "s.play_count > 0" : "s.last_played IS NOT NULL";
  const std::string history_order_by =
      by_plays ? (query.descending ? " ORDER BY s.play_count, s.last_played, s.id"
                                   : " ORDER BY s.play_count DESC, s.last_played DESC, s.id DESC")
               : (query.descending ? " ORDER BY s.last_played, s.id"
                                   : " ORDER BY s.last_played DESC, s.id DESC");
  // While the songs follow the index, each track's song is found by its id
  // (every track has one then).
  const bool by_id = songs_follow_index();
  // With by_id, each song is joined to its track by track_id; otherwise the join is by path, which
  // stays right even while track_ids are stale.
  const std::string with_history =
      (by_id ? " FROM songs s CROSS JOIN idx.tracks t ON t.id = s.track_id"
               " WHERE s.track_id IS NOT NULL AND "
             : " FROM songs s CROSS JOIN idx.tracks t ON t.path = s.path WHERE ") +
      std::string(has_history) + filter.and_clauses;
  // The rest are tracks whose song lacks the history. By path, a LEFT JOIN covers tracks with no
  // songs row: their test is NULL, coalesces to 0, and NOT makes it true. By id, every track has a
  // songs row.
  const std::string without_history =
      (by_id ? " FROM idx.tracks t CROSS JOIN songs s ON s.track_id = t.id"
               " WHERE s.track_id IS NOT NULL AND NOT (" +
                   std::string(has_history) + ")"
             : " FROM idx.tracks t LEFT JOIN songs s ON s.path = t.path WHERE NOT (coalesce(" +
                   std::string(has_history) + ", 0))") +
      filter.and_clauses;
  const std::string rest_order = " ORDER BY t.artist_key, t.album_key, t.disc, t.track, t.id";
  auto bind = [&](sqlite_stmt& stmt) { bind_track_filter(stmt, query); };
  struct part {
    std::string from, order;
  };
  // descending swaps the parts, so tracks without history come first, followed by the history in
  // ascending order.
  const part first =
      query.descending ? part{without_history, rest_order} : part{with_history, history_order_by};
  const part second =
      query.descending ? part{with_history, history_order_by} : part{without_history, rest_order};
  const std::string values = filter.key;
  int64_t first_total = 0, second_total = 0;
  // By id, with counts the songs that have the history among the filtered tracks. all_tracks
  // counts the filtered tracks of the index alone, as an index_only count, and the part without
  // history is their difference. With no filter, with is counted from the songs table alone.
  if (by_id) {
    // The songs with a history from their index of it (or, with a filter,
    // the filter's tracks, each one's song found by its id); the rest are
    // the other tracks of the filter, whose count only the index's changes
    // change.
    const std::string filtered = index_track_filter(query, true).and_clauses;
    const std::string counted =
        filtered.empty()
            ? " FROM songs s WHERE s.track_id IS NOT NULL AND " + std::string(has_history)
            : " FROM idx.tracks t CROSS JOIN songs s ON s.track_id = t.id"
              " WHERE s.track_id IS NOT NULL AND " +
                  std::string(has_history) + filtered;
    const int64_t with = cached_count("SELECT count(*)" + counted, values, bind);
    const int64_t all_tracks =
        cached_count("SELECT count(*) FROM idx.tracks t" +
                         (filtered.empty() ? std::string() : " WHERE 1" + filtered),
                     values, bind, true);
    // For example, 1000 tracks of which 30 have plays give 30 then 970 in ascending order, and 970
    // then 30 when descending.
    first_total = query.descending ? all_tracks - with : with;
    second_total = query.descending ? with : all_tracks - with;
  } else {
    first_total = cached_count("SELECT count(*)" + first.from, values, bind);
    second_total = cached_count("SELECT count(*)" + second.from, values, bind);
  }
  page.total = first_total + second_total;
  int64_t offset = all ? 0 : query.offset;
  int64_t want = all ? page.total : query.limit;
  // Pages across both parts. For example, with 30 and 970 rows, offset 25 and limit 10, the first
  // part returns its rows 25 to 29; want drops to 5 and offset to 0, and the second part returns
  // its first 5. With offset 40, the first part is skipped and offset becomes 10 within the
  // second.
  for (const part* p : {&first, &second}) {
    const int64_t part_total = p == &first ? first_total : second_total;
    // A part is queried only while rows are still wanted and the offset falls inside it; otherwise
    // its total is taken off the offset.
    if (want > 0 && offset < part_total) {
      sqlite_stmt& stmt = statement(std::string("SELECT t.id, ") + kStatsColumns + p->from +
                                    p->order + " LIMIT ?4 OFFSET ?5");
      statement_reset guard{stmt};
      bind(stmt);
      stmt.bind(4, want).bind(5, offset);
      const size_t before = page.ids.size();
      read_rows(stmt, &page, false);
      // want is reduced by the rows actually read, not by the part's total less the offset.
      want -= static_cast<int64_t>(page.ids.size() - before);
      offset = 0;
    } else {
      offset -= part_total;
    }
  }
  return page;
}

}  // namespace tamsel::player
