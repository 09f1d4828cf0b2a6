// The user's own data: what the player keeps for the user, apart from the
// index (a cache, which may be deleted or rebuilt at any time). One SQLite
// database, DATA_DIR/user.db ($XDG_DATA_HOME/tamsel/ by default), written in
// transactions, so every change is whole or not at all. Songs are named by
// path as well as by id, so that an index built again from nothing (which
// gives new ids) still finds them.
//
// Its first tables keep playback (the queue, the place in it, the modes and
// the volume); the schema has a version of its own, so later tables are
// added without losing what is there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/sqlite.h"
#include "playback/track_catalog.h"

namespace tamsel::player {

class user_store final : public playback_store {
 public:
  using log_function = std::function<void(const std::string& line)>;

  // Nothing is opened yet; `log` gets one line for each problem (a damaged
  // file put aside, a write that failed).
  user_store(std::string data_dir, log_function log);
  ~user_store() override;

  // Creates DATA_DIR (private to the user) and opens or creates user.db. A
  // file that is no database (damaged) is moved aside as user.db.bad and a
  // new one started; one from a newer version of the player is left alone
  // and nothing is kept. False with one line when DATA_DIR cannot be made
  // or nothing can be opened there.
  bool open(std::string* err);
  const std::string& path() const { return path_; }

  // playback_store
  std::optional<saved_playback> load() override;
  void save_queue(const std::vector<queue_entry>& entries, const std::string& label) override;
  void save_state(int64_t position, double seconds, bool shuffle, repeat_mode repeat, double volume,
                  bool muted) override;

 private:
  bool open_file(std::string* err);
  void put_state(const char* key, double value);
  void put_state(const char* key, const std::string& value);

  std::string data_dir_;
  std::string path_;
  log_function log_;
  bool newer_ = false;
  std::unique_ptr<sqlite_db> db_;  // null: nothing is kept
  std::unique_ptr<sqlite_stmt> put_number_, put_text_;
};

}  // namespace tamsel::player
