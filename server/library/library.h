// The music library as the player runs it: the index, and the backend's own
// thread that scans MUSIC_DIR at start, on request, and whenever the watcher
// sees a change (after a short quiet period, so a copy of a whole album
// costs one rescan, not hundreds).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/reader.h"
#include "library/covers.h"
#include "library/scan.h"
#include "settings/settings.h"
#include "tamsel/app.h"

namespace tamsel::player {

struct library_status {
  bool scanning = false;
  int64_t files_seen = 0, files_done = 0, skipped = 0;
  uint64_t revision = 0;
};

class library {
 public:
  // `host` (may be null in tests) receives the scan's warning lines.
  library(player_settings settings, const tamsel_host* host);
  ~library();  // stops the thread (see stop)
  library(const library&) = delete;
  library& operator=(const library&) = delete;

  // Creates INDEX_DIR, opens the index and starts the thread, which begins
  // with a scan (unless `scan_now` is false: then the index is served as it
  // is until a rescan is asked for). Returns at once; false with one line on
  // failure.
  //
  // One player at a time keeps an index (a lock file beside it): another
  // player started on the same INDEX_DIR (a second launch, or a second
  // session sharing a home) serves the index the first keeps, and takes
  // over when the first ends.
  bool start(std::string* err, bool scan_now = true);

  // Asks for a rescan; one running already is followed by another.
  void request_rescan();

  // Ends the thread: a running scan stops at the next file. Waits at most
  // `timeout_ms` for it; returns whether it ended.
  bool stop(int timeout_ms);

  // A request found the index damaged (`reason`: SQLite's message): until it
  // is rebuilt, requests get an empty library; the library's thread rebuilds
  // it and scans again, and says so in one line.
  void report_damage(const std::string& reason);

  library_status status();
  // The numbers of tracks, albums and artists, counted again whenever the
  // index changed (whoever changed it) and shared by the request threads.
  library_counts counts();
  // As given at the start; the folders indexed now are music_dirs().
  const player_settings& settings() const { return settings_; }

  // The music folders indexed, as last given.
  std::vector<std::string> music_dirs() const;
  // Makes `dirs` the music folders (absolute paths; a folder inside another
  // is indexed once), from any thread: a scan under way stops and a new one
  // walks them. Tracks of a folder left out are dropped at that scan; those
  // of a folder that is missing (an unplugged disk) are kept, unavailable.
  void set_music_dirs(std::vector<std::string> dirs);
  // The .m3u and .m3u8 files that the last whole scan found in the music
  // folders (none before it), sorted.
  std::vector<std::string> playlist_files() const;
  index_reader_pool& readers() { return *readers_; }
  // The albums' covers as files, in INDEX_DIR/covers.
  cover_cache& covers() { return *covers_; }
  // Whether this player keeps the index (else another player does).
  bool keeps_index() const { return keeps_index_; }

 private:
  void run();
  void wake();
  void log(tamsel_log_level level, const std::string& message) const;
  // Takes the lock and opens the index for writing; false while another
  // player holds it.
  bool take_index(std::string* err);
  // For a player that does not keep the index: tries to take it over, else
  // waits a while (or until woken) before the next try.
  void wait_to_take_index(class library_watch& watch, std::string* last_error);
  // On the thread, once it keeps the index: the quick check, then sort keys
  // of another ICU version remade.
  void check_index();
  void rebuild(const std::string& reason);
  void rebuild_if_damaged(const std::string& reason);
  // report_damage, with counts_mutex_ held.
  void note_damage(const std::string& reason);
  void scan_once(class library_watch& watch);

  player_settings settings_;
  const tamsel_host* host_;
  mutable std::mutex music_dirs_mutex_;
  std::vector<std::string> music_dirs_;
  mutable std::mutex playlist_files_mutex_;
  std::vector<std::string> playlist_files_;
  std::string index_path_;
  int lock_fd_ = -1;  // the lock file, held by the player that keeps the index
  std::atomic<bool> keeps_index_{false};
  std::unique_ptr<sqlite_db> writer_db_;
  std::unique_ptr<index_reader_pool> readers_;
  std::unique_ptr<cover_cache> covers_;
  scan_progress progress_;
  std::atomic<bool> rescan_requested_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> abort_scan_{false};  // ends the running scan (stop, damage)
  std::atomic<bool> running_{false};
  std::mutex damage_mutex_;
  std::string damage_;  // the damage reported, to rebuild for ("" for none)
  std::mutex counts_mutex_;
  std::unique_ptr<index_reader> counter_;  // counts_ and the index's data version
  library_counts counts_;
  int64_t counts_version_ = -1;  // the data version counts_ is of
  int wake_fd_ = -1;             // an eventfd: request_rescan and stop poke the thread
  std::thread thread_;
};

}  // namespace tamsel::player
