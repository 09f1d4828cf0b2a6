#include "userdata/user_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "library/safe_open.h"

namespace tamsel::player {
namespace {

// The version of the schema below. A newer one (a later version of the
// player wrote it) is left as it is: nothing is kept until that version runs
// again, rather than losing what it keeps.
// 1: the queue and the player's state.
constexpr int kUserSchemaVersion = 1;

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
)sql";

int schema_version(sqlite_db& db) {
  sqlite_stmt stmt(db, "PRAGMA user_version");
  return stmt.step() ? static_cast<int>(stmt.int_at(0)) : 0;
}

}  // namespace

user_store::user_store(std::string data_dir, log_function log)
    : data_dir_(std::move(data_dir)), path_(data_dir_ + "/user.db"), log_(std::move(log)) {}

user_store::~user_store() = default;

bool user_store::open(std::string* err) {
  if (!make_private_directories(data_dir_, err)) {
    *err = "DATA_DIR: " + *err;
    return false;
  }
  std::string why;
  if (open_file(&why)) return true;
  if (newer_) {
    log_(path_ + ": " + why + "; left as it is, and the queue is not kept this time");
    return true;
  }
  // Not a database of ours: kept aside for the user, never deleted.
  const std::string aside = path_ + ".bad";
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    *err = path_ + ": " + why + ", and it cannot be moved aside: " + std::strerror(errno);
    return false;
  }
  ::unlink((path_ + "-wal").c_str());
  ::unlink((path_ + "-shm").c_str());
  log_(path_ + ": " + why + "; moved aside as " + aside + ", starting afresh");
  if (!open_file(&why)) {
    *err = path_ + ": " + why;
    return false;
  }
  return true;
}

bool user_store::open_file(std::string* err) {
  try {
    db_.reset();
    put_number_.reset();
    put_text_.reset();
    auto db = std::make_unique<sqlite_db>(path_, false);
    // WAL: a write is one append, and a crash leaves the last whole one;
    // FULL: committed means on the disk.
    db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    const int version = schema_version(*db);
    if (version > kUserSchemaVersion) {
      newer_ = true;
      *err = "written by a newer version of the player (schema " + std::to_string(version) + ")";
      return false;
    }
    {
      sqlite_transaction transaction(*db);
      db->exec(kUserSchema);
      db->exec(("PRAGMA user_version = " + std::to_string(kUserSchemaVersion)).c_str());
      transaction.commit();
    }
    ::chmod(path_.c_str(), 0600);
    put_number_ = std::make_unique<sqlite_stmt>(
        *db, "INSERT OR REPLACE INTO player_state(key, value) VALUES (?1, ?2)");
    put_text_ = std::make_unique<sqlite_stmt>(
        *db, "INSERT OR REPLACE INTO player_state(key, value) VALUES (?1, ?2)");
    db_ = std::move(db);
    return true;
  } catch (const sqlite_error& e) {
    put_number_.reset();
    put_text_.reset();
    *err = e.what();
    return false;
  }
}

std::optional<saved_playback> user_store::load() {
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
        e.source_index = stmt.int_at(3) < 0 ? -1 : stmt.int_at(3);
        saved.entries.push_back(std::move(e));
        any = true;
      }
    }
    sqlite_stmt stmt(*db_, "SELECT key, value FROM player_state");
    while (stmt.step()) {
      any = true;
      const std::string key = stmt.text_at(0);
      const double number = stmt.real_at(1);
      const bool finite = !stmt.null_at(1) && std::isfinite(number);
      if (key == "label") {
        saved.label = stmt.text_at(1);
      } else if (key == "repeat") {
        saved.repeat = repeat_from_name(stmt.text_at(1)).value_or(repeat_mode::off);
      } else if (!finite) {
        continue;  // a value a hand edit broke: the default stays
      } else if (key == "position") {
        saved.position = static_cast<int64_t>(number);
      } else if (key == "seconds") {
        saved.seconds = std::max(0.0, number);
      } else if (key == "shuffle") {
        saved.shuffle = number != 0;
      } else if (key == "volume") {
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

void user_store::save_queue(const std::vector<queue_entry>& entries, const std::string& label) {
  if (!db_) return;
  try {
    sqlite_transaction transaction(*db_);
    db_->exec("DELETE FROM queue_entries");
    sqlite_stmt insert(*db_,
                       "INSERT INTO queue_entries(position, track_id, path, album_id, source_index)"
                       " VALUES (?1, ?2, ?3, ?4, ?5)");
    int64_t position = 0;
    for (const queue_entry& e : entries) {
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
  if (!db_) return;
  try {
    sqlite_transaction transaction(*db_);
    put_state("position", static_cast<double>(position));
    put_state("seconds", std::round(seconds * 10) / 10);
    put_state("shuffle", shuffle ? 1.0 : 0.0);
    put_state("repeat", std::string(repeat_name(repeat)));
    put_state("volume", volume);
    put_state("muted", muted ? 1.0 : 0.0);
    transaction.commit();
  } catch (const sqlite_error& e) {
    log_(path_ + ": cannot save the player's state: " + e.what());
  }
}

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

}  // namespace tamsel::player
