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

#include "index/reader.h"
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
  bool start(std::string* err, bool scan_now = true);

  // Asks for a rescan; one running already is followed by another.
  void request_rescan();

  // Ends the thread: a running scan stops at the next file. Waits at most
  // `timeout_ms` for it; returns whether it ended.
  bool stop(int timeout_ms);

  library_status status() const;
  // The numbers of tracks, albums and artists, counted once per revision of
  // the index and shared by the request threads.
  library_counts counts();
  const player_settings& settings() const { return settings_; }
  index_reader_pool& readers() { return *readers_; }

 private:
  void run();
  void wake();
  void log(tamsel_log_level level, const std::string& message) const;

  player_settings settings_;
  const tamsel_host* host_;
  std::unique_ptr<sqlite_db> writer_db_;
  std::unique_ptr<index_reader_pool> readers_;
  scan_progress progress_;
  std::atomic<bool> rescan_requested_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::mutex counts_mutex_;
  library_counts counts_;
  uint64_t counts_revision_ = 0;  // of counts_; revisions start at 1
  int wake_fd_ = -1;              // an eventfd: request_rescan and stop poke the thread
  std::thread thread_;
};

}  // namespace tamsel::player
