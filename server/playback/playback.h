// The player: the queue, the audio engine that plays it, and what a restart
// brings back. Commands come from request threads and the D-Bus service;
// each changes the player's state under one short lock (so the next read
// sees it) and leaves the engine's part to the engine thread, in order. No
// command waits for the engine.
//
// Every change anyone could see (not the position moving on while playing)
// raises the revision; wait_for_change wakes on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "playback/audio_engine.h"
#include "playback/listening.h"
#include "playback/play_queue.h"
#include "playback/replay_gain.h"
#include "playback/track_catalog.h"

namespace tamsel::player {

struct playback_settings {
  std::string audio_output = "autoaudiosink";
  replaygain_mode replaygain = replaygain_mode::automatic;
  double replaygain_preamp_db = 0;
};

enum class playback_status { stopped, paused, playing };
const char* status_name(playback_status status);

struct playback_snapshot {
  uint64_t revision = 0;
  playback_status status = playback_status::stopped;
  // The current entry (uid 0: none).
  uint64_t uid = 0;
  int64_t track_id = 0;
  std::string path;
  int64_t queue_position = -1;
  int64_t queue_length = 0;
  uint64_t queue_revision = 0;  // changes when the queue's entries do
  std::string label;
  bool has_next = false;  // Next would move to another song
  double position = 0;    // seconds into the current song, at `captured_us`
  double duration = 0;    // as the decoder knows it (0: not yet)
  int64_t captured_us = 0;
  double volume = 1;
  bool muted = false;
  bool shuffle = false;
  repeat_mode repeat = repeat_mode::off;
  replaygain_mode replaygain = replaygain_mode::automatic;
  double replaygain_preamp_db = 0;
  std::string error;       // why playback stopped (the output failed), or ""
  uint64_t notice_id = 0;  // raised with each notice
  std::string notice;      // the last notice ("Could not play ...")
};

// The queue's entries, a page of them.
struct queue_page {
  int64_t total = 0;
  int64_t position = -1;
  uint64_t queue_revision = 0;
  std::vector<queue_entry> entries;
};

class playback final : public engine_listener {
 public:
  using log_function = std::function<void(bool is_error, const std::string& line)>;

  playback(playback_settings settings, track_catalog* catalog, playback_store* store,
           log_function log);
  ~playback() override;
  playback(const playback&) = delete;
  playback& operator=(const playback&) = delete;

  // Starts the engine (false with one line when AUDIO_OUTPUT is wrong or
  // GStreamer is missing) and brings back what the store kept, paused.
  bool start(std::string* err);
  // Counts the song playing when it already is a play, saves the place and
  // stops the engine (at exit).
  void shutdown();

  audio_engine& engine() { return engine_; }
  playback_settings settings() const;

  // Settings changed while playing (the Preferences page). The ReplayGain
  // choice applies to the song playing (heard once what the pipeline holds
  // past the gain has played) and the one handed over after it.
  void set_replaygain(replaygain_mode mode, double preamp_db);
  // Plays on through `output` (checked with audio_engine::check_output): the
  // song the engine holds is loaded again at its place, playing or paused.
  void set_audio_output(const std::string& output);

  playback_snapshot snapshot() const;
  // Waits (at most `timeout_ms`) until the revision is past `since`.
  playback_snapshot wait_for_change(uint64_t since, int timeout_ms);
  // Called after every change, on the thread that made it, outside the lock.
  void add_observer(std::function<void()> observer);

  queue_page queue(int64_t offset, int64_t limit) const;

  // ---- Commands. False when there is nothing to do it to. ----
  bool play();
  bool pause();
  bool toggle();
  bool stop();
  // The next song; `start_playing` plays it even when paused (the page's
  // Next does, a media key keeps the player paused).
  bool next(bool start_playing = true);
  // Back one song, or to the start of this one once past its first 3 s.
  bool previous(bool start_playing = true);
  bool seek(double seconds);
  bool seek_by(double delta);
  // Seeks only while `uid` is current (D-Bus's SetPosition).
  bool seek_in(uint64_t uid, double seconds);
  void set_volume(double volume);
  void set_muted(bool muted);
  void set_shuffle(bool on);
  void set_repeat(repeat_mode mode);

  // The queue: `list` played from its item `start` (with `shuffle` given, set
  // first; shuffle with start -1 plays all in random order).
  bool replace(const std::vector<queue_track>& list, int64_t start, std::string label,
               std::optional<bool> shuffle, bool autoplay);
  void play_next(const std::vector<queue_track>& tracks);
  void append(const std::vector<queue_track>& tracks);
  bool remove(int64_t position);
  bool move(int64_t from, int64_t to);
  // Every song but the one playing (which plays on); with none playing, all.
  void clear();
  bool jump(int64_t position);

  // engine_listener (the engine's thread; next_stream a streaming thread).
  std::optional<engine_stream> next_stream(uint64_t after) override;
  void stream_started(uint64_t token) override;
  void reached_end(uint64_t token) override;
  void stream_failed(uint64_t token, bool was_heard, const std::string& why) override;
  void output_failed(const std::string& why) override;
  void clock_changed() override;

 private:
  struct engine_action;
  struct handover {
    uint64_t uid;
    queue_step step;
  };

  // Under mutex_.
  void changed(bool queue_changed);
  void observe_listening();
  void load_current(double seconds, bool paused);
  void push(engine_action action);
  double position_locked() const;
  bool album_gain_for(int64_t position) const;
  void notice(std::string text);
  void stop_locked();
  // Stops the save and place timers; on the engine's thread (or once it
  // has ended).
  void destroy_timers();
  void step_and_load(const queue_step& step, bool start_playing);
  void cue_current();

  // Outside the lock: tells the observers and runs what was pushed.
  void after_change();
  void drain();  // engine thread
  void run(const engine_action& action);
  std::optional<catalog_track> resolve(const queue_track& track);
  std::string title_of(int64_t track_id, const std::string& path);
  void save_now();

  playback_settings settings_;
  track_catalog* catalog_;
  playback_store* store_;
  log_function log_;
  audio_engine engine_;

  mutable std::mutex mutex_;
  std::condition_variable changed_cv_;
  play_queue queue_;
  uint64_t revision_ = 1;
  uint64_t queue_revision_ = 1;
  bool want_playing_ = false;
  bool ended_ = false;         // the queue played to its end
  bool stopped_ = false;       // stopped: the current song is not in the bar
  uint64_t loaded_uid_ = 0;    // the entry the engine holds (0: none)
  double resume_seconds_ = 0;  // the place while the engine does not hold the song
  double volume_ = 1;
  bool muted_ = false;
  std::string error_;
  uint64_t notice_id_ = 0;
  std::string notice_;
  int skips_in_a_row_ = 0;
  listening_meter listening_;
  uint64_t next_token_ = 1;
  std::map<uint64_t, uint64_t> token_uid_;  // engine tokens to queue entries
  std::map<uint64_t, handover> handovers_;  // tokens handed over, not yet heard
  engine_clock last_clock_;
  std::vector<engine_action> actions_;
  int seeks_in_flight_ = 0;  // seeks pushed, not yet run: the place is resume_seconds_
  bool drain_scheduled_ = false;
  bool queue_dirty_ = false;
  bool state_dirty_ = false;
  bool save_scheduled_ = false;
  bool started_ = false;
  GSource* save_timer_ = nullptr;  // engine thread
  GSource* place_timer_ = nullptr;

  std::mutex observers_mutex_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace tamsel::player
