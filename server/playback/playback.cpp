/*
 * Drives a play_queue and an audio engine that runs on its own thread. Commands lock `mutex_`,
 * change the queue and state, queue engine actions with `push`, and call `changed` to bump
 * revisions and mark what must be saved. Then `after_change`, outside that lock, wakes waiters and
 * observers, stores listens, and schedules `drain` and a delayed save on the engine's context. The
 * engine calls back with tokens, and `token_uid_` maps each token it still holds to a queue uid,
 * so a callback whose token is no longer mapped is ignored. The next song is handed over early by
 * `next_stream`, and its queue step is taken only when `stream_started` reports it.
 */
#include "playback/playback.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

namespace tamsel::player {
namespace {

// A run of failures this long stops playback instead of skipping on for ever
// through a library of files that cannot be played.
constexpr int kMaxSkipsInARow = 10;
// "Previous" past this point restarts the song instead.
constexpr double kRestartAfterSeconds = 3;
// The queue is written this long after its last change.
constexpr guint kSaveDelayMs = 300;
// The place in the song is written this often while it plays.
constexpr guint kPlaceEveryMs = 5000;
// A clock that moved this far from where it would have been is a jump (a
// seek) worth telling the pages.
constexpr double kClockJumpSeconds = 0.5;

// "a/b/c.flac" gives "c.flac"; a path with no slash comes back whole.
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Which fields matter depends on `what`. Volume and mute carry no value, because `run` reads the
// current ones under the lock when it runs.
struct playback::engine_action {
  enum kind { load, resume, pause, seek, stop, volume, mute, output } what;
  explicit engine_action(kind what) : what(what) {}
  uint64_t token = 0;
  queue_track track;
  double seconds = 0;
  bool paused = false;
  bool album = false;
  std::string audio_output;  // the new AUDIO_OUTPUT (output)
};

const char* status_name(playback_status status) {
  switch (status) {
    case playback_status::playing:
      return "playing";
    case playback_status::paused:
      return "paused";
    case playback_status::stopped:
      break;
  }
  return "stopped";
}

playback::playback(playback_settings settings, track_catalog* catalog, playback_store* store,
                   log_function log)
    : settings_(std::move(settings)),
      catalog_(catalog),
      store_(store),
      log_(std::move(log)),
      engine_(this) {}

playback::~playback() {
  // The timers are attached to the engine's context, so they are torn down on its thread before it
  // stops.
  if (started_) engine_.invoke([this] { destroy_timers(); });
  engine_.shutdown();
}

void playback::destroy_timers() {
  for (GSource** timer : {&save_timer_, &place_timer_}) {
    if (*timer != nullptr) {
      g_source_destroy(*timer);
      // Destroying detaches the source and the unref drops the reference `g_timeout_source_new`
      // returned.
      g_source_unref(*timer);
      *timer = nullptr;
    }
  }
}

bool playback::start(std::string* err) {
  // `started_` is set only after the engine is up; `after_change` schedules nothing on the engine
  // before that.
  if (!engine_.start(settings_.audio_output, err)) return false;
  started_ = true;
  std::optional<saved_playback> saved = store_ != nullptr ? store_->load() : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (saved) {
      queue_.restore(std::move(saved->entries), saved->position, saved->label, saved->shuffle,
                     saved->repeat);
      volume_ = std::clamp(saved->volume, 0.0, 1.0);
      muted_ = saved->muted;
      resume_seconds_ = std::max(0.0, saved->seconds);
    }
    // The restored volume and mute reach the engine through the same queue as every other action.
    push(engine_action(engine_action::volume));
    push(engine_action(engine_action::mute));
    changed(false);
  }
  // A song saved at its very end comes back from its start.
  std::optional<queue_track> current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.current() != nullptr) current = queue_.current()->track;
  }
  if (current) {
    // Resolved outside the lock because it reads the catalog. A 200 s song saved at 199.5 s has
    // 199.5 >= 199, so it restarts at 0.
    if (auto t = resolve(*current); t && t->duration > 0 && resume_seconds_ >= t->duration - 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      resume_seconds_ = 0;
    }
  }
  engine_.invoke([this] {
    // Every five seconds, while a loaded song is meant to play, the state is marked dirty and
    // written, so the stored place trails the real one by at most that interval.
    place_timer_ = g_timeout_source_new(kPlaceEveryMs);
    g_source_set_callback(
        place_timer_,
        [](gpointer self) -> gboolean {
          auto* p = static_cast<playback*>(self);
          bool save = false;
          {
            std::lock_guard<std::mutex> lock(p->mutex_);
            save = p->want_playing_ && p->loaded_uid_ != 0;
            if (save) p->state_dirty_ = true;
          }
          if (save) p->save_now();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(place_timer_, engine_.context());
  });
  // Drains the volume and mute actions and schedules the first save.
  after_change();
  return true;
}

void playback::shutdown() {
  if (!started_) return;
  // Shared so that the promise outlives this frame if the wait below gives up before the engine
  // runs the task.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> saved = done->get_future();
  engine_.invoke([this, done] {
    std::vector<song_listen> listened;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_dirty_ = true;
      // The song playing counts as heard up to now: a play if it already
      // is one (more than half, or four minutes, heard).
      observe_listening();
      // Listens are written before the state so every listen of the session is stored.
      listening_.end_current(std::chrono::steady_clock::now());
      listened = listening_.take();
    }
    if (store_ != nullptr) {
      for (const song_listen& listen : listened) store_->song_listened(listen);
    }
    save_now();
    // Nothing is left to save or to tell once the engine stops.
    destroy_timers();
    done->set_value();
  });
  // Bounded: a store on a file system that hangs cannot hold the exit.
  if (saved.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return;
  // Then the pipeline is stopped and the engine's thread joined, so no
  // streaming thread is still loading a plugin while the process's libraries
  // are finalised (GObject's types would be registered a second time).
  engine_.shutdown();
}

// ---- Settings -------------------------------------------------------------

playback_settings playback::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

// Streams are gathered under the lock, but their tracks are resolved and gains applied after it is
// released, since the catalog read must not hold it.
void playback::set_replaygain(replaygain_mode mode, double preamp_db) {
  struct held {
    uint64_t token;
    queue_track track;
    bool album;
  };
  std::vector<held> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.replaygain = mode;
    settings_.replaygain_preamp_db = preamp_db;
    // The streams the engine holds: the song playing and one handed over.
    for (const auto& [token, uid] : token_uid_) {
      const int64_t at = queue_.find(uid);
      if (at >= 0) streams.push_back({token, queue_.entries()[at].track, album_gain_for(at)});
    }
    changed(false);
  }
  for (const held& stream : streams) {
    const std::optional<catalog_track> track = resolve(stream.track);
    applied_gain gain;
    // With ReplayGain off, each stream gets a default `applied_gain`.
    if (track && mode != replaygain_mode::off) {
      gain = gain_for(track->replaygain, stream.album, preamp_db);
    }
    engine_.set_stream_gain(stream.token, gain.factor, gain.limit);
  }
  after_change();
}

void playback::set_audio_output(const std::string& output) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.audio_output = output;
    // An action, so that it reaches the engine before the load after it.
    engine_action action(engine_action::output);
    action.audio_output = output;
    push(std::move(action));
    // A loaded song is reloaded at its place, paused if it was not meant to play, so that it opens
    // on the new output.
    if (loaded_uid_ != 0) load_current(position_locked(), !want_playing_);
    error_.clear();
    changed(false);
  }
  after_change();
}

// ---- State ----------------------------------------------------------------

void playback::changed(bool queue_changed) {
  // `revision_` moves on every change and `queue_revision_` only when entries or their order
  // change, so pages can refetch the queue only when needed.
  ++revision_;
  if (queue_changed) {
    ++queue_revision_;
    queue_dirty_ = true;
  }
  state_dirty_ = true;
  observe_listening();
}

// The song the engine plays now is the first token still mapped (later ones
// are handed over, not yet heard).
void playback::observe_listening() {
  // Counts as loaded only if the oldest mapped token belongs to the current entry. Tokens only
  // grow and the map is ordered, so its first key is the stream being heard.
  const queue_entry* current = queue_.current();
  const bool loaded = current != nullptr && loaded_uid_ == current->uid && !token_uid_.empty() &&
                      token_uid_.begin()->second == current->uid;
  const uint64_t token = loaded ? token_uid_.begin()->first : 0;
  const engine_clock c = engine_.clock();
  listening_.observe(token, loaded ? &current->track : nullptr, loaded && want_playing_,
                     loaded && c.token == token ? c.duration : 0, std::chrono::steady_clock::now());
}

// Prefers, in order: the target of a pending seek, the engine's clock when it is on the current
// song's token, then the stored place.
double playback::position_locked() const {
  const queue_entry* current = queue_.current();
  if (current != nullptr && loaded_uid_ == current->uid) {
    // A seek on its way to the engine: its clock still shows the old place.
    if (seeks_in_flight_ > 0) return resume_seconds_;
    const engine_clock c = engine_.clock();
    const auto it = token_uid_.find(c.token);
    if (it != token_uid_.end() && it->second == current->uid) return c.now();
  }
  return resume_seconds_;
}

playback_snapshot playback::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  playback_snapshot s;
  s.revision = revision_;
  const queue_entry* current = queue_.current();
  // An ended or stopped queue shows as stopped even though a current entry remains.
  if (current == nullptr || stopped_ || ended_) {
    s.status = playback_status::stopped;
  } else {
    s.status = want_playing_ ? playback_status::playing : playback_status::paused;
  }
  if (current != nullptr) {
    s.uid = current->uid;
    s.track_id = current->track.id;
    s.path = current->track.path;
    s.queue_position = queue_.position();
    // With either repeat mode there is always a next one, even on the last entry.
    s.has_next = static_cast<size_t>(s.queue_position) + 1 < queue_.size() ||
                 queue_.repeat() != repeat_mode::off;
    s.position = position_locked();
    const engine_clock c = engine_.clock();
    const auto it = token_uid_.find(c.token);
    // Duration is taken only from a clock running the current song; otherwise it keeps its
    // default.
    if (loaded_uid_ == current->uid && it != token_uid_.end() && it->second == current->uid) {
      s.duration = c.duration;
    }
  }
  s.captured_us = g_get_monotonic_time();
  s.queue_length = static_cast<int64_t>(queue_.size());
  s.queue_revision = queue_revision_;
  s.label = queue_.label();
  s.volume = volume_;
  s.muted = muted_;
  s.shuffle = queue_.shuffle();
  s.repeat = queue_.repeat();
  s.replaygain = settings_.replaygain;
  s.replaygain_preamp_db = settings_.replaygain_preamp_db;
  s.error = error_;
  s.notice_id = notice_id_;
  s.notice = notice_;
  return s;
}

playback_snapshot playback::wait_for_change(uint64_t since, int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns the snapshot after a timeout too; the caller sees whether `revision` moved past
    // `since`.
    changed_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return revision_ > since; });
  }
  return snapshot();
}

void playback::add_observer(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  observers_.push_back(std::move(observer));
}

queue_page playback::queue(int64_t offset, int64_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_page page;
  page.total = static_cast<int64_t>(queue_.size());
  page.position = queue_.position();
  page.queue_revision = queue_revision_;
  const auto& entries = queue_.entries();
  // Both ends are clamped to the queue: total 10, offset 8, limit 5 gives entries 8 and 9.
  const auto from = static_cast<size_t>(std::clamp<int64_t>(offset, 0, page.total));
  const auto to = static_cast<size_t>(std::clamp<int64_t>(offset + limit, 0, page.total));
  page.entries.assign(entries.begin() + static_cast<ptrdiff_t>(from),
                      entries.begin() + static_cast<ptrdiff_t>(to));
  return page;
}

void playback::notice(std::string text) {
  // The id moves even for repeated text, so the same message twice still shows as new.
  ++notice_id_;
  notice_ = std::move(text);
}

bool playback::album_gain_for(int64_t position) const {
  switch (settings_.replaygain) {
    case replaygain_mode::off:
    case replaygain_mode::track:
      return false;
    case replaygain_mode::album:
      return true;
    case replaygain_mode::automatic:
      break;
  }
  // Auto: the album's gain while its songs follow one another in order.
  if (queue_.shuffle()) return false;
  const auto& entries = queue_.entries();
  if (position < 0 || static_cast<size_t>(position) >= entries.size()) return false;
  const int64_t album = entries[position].track.album_id;
  if (album == 0) return false;
  const bool before = position > 0 && entries[position - 1].track.album_id == album;
  const bool after = static_cast<size_t>(position) + 1 < entries.size() &&
                     entries[position + 1].track.album_id == album;
  return before || after;
}

// ---- Engine actions -------------------------------------------------------

void playback::push(engine_action action) {
  // Counted so `position_locked` reports the target, not the engine's old place, until `drain`
  // runs the seek.
  if (action.what == engine_action::seek) ++seeks_in_flight_;
  actions_.push_back(std::move(action));
}

void playback::load_current(double seconds, bool paused) {
  const queue_entry* current = queue_.current();
  if (current == nullptr) {
    stop_locked();
    return;
  }
  // A new token per load; clearing the map makes every callback for an older stream stale. Callers
  // hold `mutex_`.
  const uint64_t token = next_token_++;
  token_uid_.clear();
  handovers_.clear();
  token_uid_[token] = current->uid;
  loaded_uid_ = current->uid;
  ended_ = false;
  stopped_ = false;
  resume_seconds_ = std::max(0.0, seconds);
  want_playing_ = !paused;
  engine_action action(engine_action::load);
  action.token = token;
  action.track = current->track;
  action.seconds = resume_seconds_;
  action.paused = paused;
  action.album = album_gain_for(queue_.position());
  push(std::move(action));
}

void playback::stop_locked() {
  want_playing_ = false;
  // A stop is sent only when the engine holds something.
  if (loaded_uid_ != 0) push(engine_action(engine_action::stop));
  loaded_uid_ = 0;
  token_uid_.clear();
  handovers_.clear();
  resume_seconds_ = 0;
  stopped_ = true;
  ended_ = false;
}

void playback::step_and_load(const queue_step& step, bool start_playing) {
  // A step whose entry was removed loads nothing.
  if (!queue_.take(step)) return;
  // A shuffled wrap reorders the queue, so it counts as a queue change for saving and for pages.
  if (step.wraps && queue_.shuffle()) changed(true);  // a new order
  load_current(0, !start_playing);
}

void playback::cue_current() {
  // The current song waits in the bar, paused; the engine opens nothing
  // (no output either) until Play.
  if (loaded_uid_ != 0) push(engine_action(engine_action::stop));
  loaded_uid_ = 0;
  token_uid_.clear();
  handovers_.clear();
  want_playing_ = false;
  resume_seconds_ = 0;
  stopped_ = ended_ = false;
}

// The two scheduled flags keep at most one pending drain and one pending save. Changes made while
// a save is pending are picked up when `save_now` reads the dirty flags. Observers run under their
// own mutex but not `mutex_`.
void playback::after_change() {
  bool drain_now = false, save = false;
  std::vector<song_listen> listened;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listened = listening_.take();
    if (!actions_.empty() && !drain_scheduled_) drain_now = drain_scheduled_ = true;
    if ((queue_dirty_ || state_dirty_) && !save_scheduled_) save = save_scheduled_ = true;
  }
  changed_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    for (const auto& observer : observers_) observer();
  }
  if (store_ != nullptr) {
    for (const song_listen& listen : listened) store_->song_listened(listen);
  }
  if (!started_) return;
  if (drain_now) engine_.invoke([this] { drain(); });
  if (save) {
    engine_.invoke([this] {
      // A save timer already waiting covers this change, so none is added.
      if (save_timer_ != nullptr) return;
      save_timer_ = g_timeout_source_new(kSaveDelayMs);
      g_source_set_callback(
          save_timer_,
          [](gpointer self) -> gboolean {
            auto* p = static_cast<playback*>(self);
            g_source_unref(p->save_timer_);
            p->save_timer_ = nullptr;
            p->save_now();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(save_timer_, engine_.context());
    });
  }
}

void playback::drain() {
  std::vector<engine_action> actions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so the engine calls run without the lock; actions pushed meanwhile wait for the
    // drain their own `after_change` schedules, since the flag is reset here first.
    actions.swap(actions_);
    drain_scheduled_ = false;
  }
  for (const engine_action& action : actions) {
    run(action);
    if (action.what == engine_action::seek) {
      // The engine's clock is at the new place now: its seek ran at once, on
      // its own thread, which this is.
      std::lock_guard<std::mutex> lock(mutex_);
      --seeks_in_flight_;
    }
  }
}

void playback::run(const engine_action& action) {
  switch (action.what) {
    case engine_action::load: {
      // The track is resolved again on the engine thread; one gone from the catalog goes through
      // the same skip path as a file that fails.
      std::optional<catalog_track> track = resolve(action.track);
      if (!track) {
        stream_failed(action.token, false, "the song is no longer in the library");
        return;
      }
      applied_gain gain;
      // A copy taken under the lock, so a concurrent ReplayGain change is seen either whole or not
      // at all.
      const playback_settings now = settings();
      if (now.replaygain != replaygain_mode::off) {
        gain = gain_for(track->replaygain, action.album, now.replaygain_preamp_db);
      }
      engine_.load({action.token, track->path, gain.factor, gain.limit}, action.seconds,
                   action.paused);
      break;
    }
    case engine_action::resume:
      engine_.resume();
      break;
    case engine_action::pause:
      engine_.pause();
      break;
    case engine_action::seek:
      engine_.seek(action.seconds);
      break;
    case engine_action::stop:
      engine_.stop();
      break;
    case engine_action::output:
      engine_.set_output(action.audio_output);
      break;
    case engine_action::volume:
    case engine_action::mute: {
      double volume = 1;
      bool muted = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        volume = volume_;
        muted = muted_;
      }
      engine_.set_volume(volume);
      engine_.set_muted(muted);
      break;
    }
  }
}

std::optional<catalog_track> find_track(track_catalog& catalog, int64_t id,
                                        const std::string& path) {
  // The id is trusted only when its path matches, or when no path was kept. After a rebuild gives
  // id 12 to another file, the lookup falls back to the path.
  if (id > 0) {
    std::optional<catalog_track> found = catalog.track(id);
    if (found && (path.empty() || found->path == path)) return found;
  }
  if (path.empty()) return std::nullopt;
  return catalog.track_at_path(path);
}

std::optional<catalog_track> playback::resolve(const queue_track& track) {
  if (catalog_ == nullptr) return std::nullopt;
  return find_track(*catalog_, track.id, track.path);
}

std::string playback::title_of(int64_t track_id, const std::string& path) {
  // Falls back to the file name when the catalog has no title.
  if (auto t = resolve({track_id, path, 0}); t && !t->title.empty()) return t->title;
  return base_name(path);
}

void playback::save_now() {
  if (store_ == nullptr) return;
  bool queue_dirty = false, state_dirty = false;
  std::vector<queue_entry> entries;
  std::string label;
  int64_t position = -1;
  double seconds = 0, volume = 1;
  bool shuffle = false, muted = false;
  repeat_mode repeat = repeat_mode::off;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_dirty = queue_dirty_;
    // State is written whenever the queue is, since the saved position indexes the saved queue.
    state_dirty = state_dirty_ || queue_dirty_;
    // Cleared before the writes, so changes during the writes mark the state dirty again and
    // schedule another save.
    queue_dirty_ = state_dirty_ = false;
    save_scheduled_ = false;
    if (queue_dirty) {
      entries = queue_.entries();
      label = queue_.label();
    }
    position = queue_.position();
    // A stopped song is saved at 0 so it comes back from the start.
    seconds = stopped_ ? 0 : position_locked();
    shuffle = queue_.shuffle();
    repeat = queue_.repeat();
    volume = volume_;
    muted = muted_;
  }
  if (queue_dirty) store_->save_queue(entries, label);
  if (state_dirty) store_->save_state(position, seconds, shuffle, repeat, volume, muted);
}

// ---- Commands -------------------------------------------------------------

bool playback::play() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.has_current()) return false;
    error_.clear();
    if (ended_) {
      // The queue had ended: what was added since plays, else it starts over.
      std::optional<queue_step> step = queue_.following(false);
      // Songs added after the ended one play next; otherwise, or on a wrap, the queue starts over
      // from entry 0.
      if (!step || step->wraps) {
        queue_.jump(0);
      } else {
        queue_.take(*step);
      }
      load_current(0, false);
    } else if (loaded_uid_ != 0 && loaded_uid_ == queue_.current()->uid) {
      want_playing_ = true;
      push(engine_action(engine_action::resume));
    } else {
      // A cued or restored song plays from its kept place, but a stopped one starts over.
      load_current(stopped_ ? 0 : resume_seconds_, false);
    }
    changed(false);
  }
  after_change();
  return true;
}

bool playback::pause() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.has_current() || !want_playing_) return false;
    // The place is read before `want_playing_` drops, so `play` resumes from here. A cued song has
    // nothing loaded and only changes its flag.
    resume_seconds_ = position_locked();
    want_playing_ = false;
    if (loaded_uid_ != 0) push(engine_action(engine_action::pause));
    changed(false);
  }
  after_change();
  return true;
}

bool playback::toggle() {
  bool playing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read and released before calling `pause` or `play`, which take the lock again and check
    // their own conditions.
    playing = want_playing_ && !stopped_ && !ended_;
  }
  return playing ? pause() : play();
}

bool playback::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.has_current() || stopped_) return false;
    stop_locked();
    changed(false);
  }
  after_change();
  return true;
}

bool playback::next(bool start_playing) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Not automatic, so repeat one does not hold the song on a manual next.
    std::optional<queue_step> step = queue_.following(false);
    if (!step) return false;
    listening_.next_pressed(position_locked());
    step_and_load(*step, start_playing || want_playing_);
    changed(false);
  }
  after_change();
  return true;
}

bool playback::previous(bool start_playing) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.has_current()) return false;
    const bool playing = start_playing || want_playing_;
    // Past three seconds, or on the first entry without repeat, it restarts the song. At 2 s on
    // entry 4 it goes to entry 3, while at 5 s it restarts entry 4.
    if (position_locked() > kRestartAfterSeconds || !queue_.previous()) {
      // Back to the start of this song.
      if (loaded_uid_ != 0 && loaded_uid_ == queue_.current()->uid && !ended_) {
        resume_seconds_ = 0;
        // The seek's seconds keep their default of 0, matching `resume_seconds_`.
        engine_action seek(engine_action::seek);
        push(std::move(seek));
        if (playing && !want_playing_) {
          want_playing_ = true;
          push(engine_action(engine_action::resume));
        }
      } else {
        load_current(0, !playing);
      }
    } else {
      load_current(0, !playing);
    }
    changed(false);
  }
  after_change();
  return true;
}

bool playback::seek(double seconds) {
  if (!std::isfinite(seconds)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const queue_entry* current = queue_.current();
    if (current == nullptr) return false;
    seconds = std::max(0.0, seconds);
    const engine_clock c = engine_.clock();
    if (c.duration > 0 && loaded_uid_ == current->uid) {
      // Kept just short of the end: a 240 s song sought to 500 lands at 239.95.
      seconds = std::min(seconds, std::max(0.0, c.duration - 0.05));
    }
    resume_seconds_ = seconds;
    if (loaded_uid_ == current->uid && !ended_ && !stopped_) {
      engine_action seek(engine_action::seek);
      seek.seconds = seconds;
      push(std::move(seek));
    } else {
      // Not loaded (restored, stopped, or at the end): the place is kept for
      // the next play.
      if (loaded_uid_ != 0) push(engine_action(engine_action::stop));
      loaded_uid_ = 0;
      ended_ = false;
      stopped_ = false;
    }
    changed(false);
  }
  after_change();
  return true;
}

bool playback::seek_by(double delta) {
  double now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.has_current()) return false;
    // Read under one lock and applied under another, so the delta is added to the place as it was
    // here.
    now = position_locked();
  }
  return seek(now + delta);
}

bool playback::seek_in(uint64_t uid, double seconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused when the current entry changed since the caller saw `uid`, so a seek cannot land in
    // another song.
    if (queue_.current() == nullptr || queue_.current()->uid != uid) return false;
  }
  return seek(seconds);
}

void playback::set_volume(double volume) {
  if (!std::isfinite(volume)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    volume_ = std::clamp(volume, 0.0, 1.0);
    // Raising the volume unmutes, but setting it to 0 leaves mute as it was.
    if (volume_ > 0) muted_ = false;
    push(engine_action(engine_action::volume));
    changed(false);
  }
  after_change();
}

void playback::set_muted(bool muted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    muted_ = muted;
    push(engine_action(engine_action::mute));
    changed(false);
  }
  after_change();
}

void playback::set_shuffle(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.shuffle() == on) return;
    queue_.set_shuffle(on);
    changed(true);
  }
  after_change();
}

void playback::set_repeat(repeat_mode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.repeat() == mode) return;
    queue_.set_repeat(mode);
    changed(false);
  }
  after_change();
}

bool playback::replace(const std::vector<queue_track>& list, int64_t start, std::string label,
                       std::optional<bool> shuffle, bool autoplay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.replace(list, start, std::move(label), shuffle);
    skips_in_a_row_ = 0;
    error_.clear();
    // Without autoplay the new current song waits, paused; an empty list stops.
    if (queue_.has_current() && autoplay) {
      load_current(0, false);
    } else if (queue_.has_current()) {
      cue_current();
    } else {
      stop_locked();
    }
    changed(true);
  }
  after_change();
  return true;
}

void playback::play_next(const std::vector<queue_track>& tracks) {
  if (tracks.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was_empty = !queue_.has_current();
    queue_.play_next(tracks);
    // Checked before the call, since `play_next` makes the songs current when nothing was queued.
    if (was_empty) cue_current();  // with nothing queued, they wait in the bar
    changed(true);
  }
  after_change();
}

void playback::append(const std::vector<queue_track>& tracks) {
  if (tracks.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was_empty = !queue_.has_current();
    queue_.append(tracks);
    if (was_empty) cue_current();
    changed(true);
  }
  after_change();
}

bool playback::remove(int64_t position) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t length_before = static_cast<int64_t>(queue_.size());
    const bool playing = want_playing_ && !stopped_ && !ended_;
    if (position < 0 || position >= length_before) return false;
    const bool was_current = queue_.remove(position);
    if (was_current) {
      // The current entry was last when `position` now equals the size: 5 entries, remove 4, size
      // 4, so playback stops.
      if (!queue_.has_current() || position >= static_cast<int64_t>(queue_.size())) {
        stop_locked();  // nothing came after it
      } else if (playing) {
        load_current(0, false);
      } else {
        cue_current();  // the next one waits, paused
      }
    }
    changed(true);
  }
  after_change();
  return true;
}

bool playback::move(int64_t from, int64_t to) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.move(from, to)) return false;
    changed(true);
  }
  after_change();
  return true;
}

void playback::clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stopped queue is cleared entirely, current song included.
    const bool keep_current = queue_.has_current() && !stopped_;
    queue_.clear(keep_current);
    if (!keep_current) stop_locked();
    changed(true);
  }
  after_change();
}

bool playback::jump(int64_t position) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.jump(position)) return false;
    error_.clear();
    // Jumping always starts playing the chosen entry.
    load_current(0, false);
    changed(false);
  }
  after_change();
  return true;
}

// ---- The engine's events --------------------------------------------------

std::optional<engine_stream> playback::next_stream(uint64_t after) {
  std::optional<engine_stream> out;
  bool noticed = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = token_uid_.find(after);
    if (it == token_uid_.end()) return std::nullopt;
    int64_t at = queue_.find(it->second);
    // Tries at most `kMaxSkipsInARow` candidates. The lock is released for the catalog read and
    // `access`, then the token is checked again because a load may have replaced everything
    // meanwhile.
    for (int tries = 0; at >= 0 && tries < kMaxSkipsInARow; ++tries) {
      std::optional<queue_step> step = queue_.following_after(at, true);
      if (!step) break;
      const int64_t next_at = queue_.find(step->uid);
      const queue_track track = queue_.entries()[next_at].track;
      const bool album = album_gain_for(next_at);
      lock.unlock();
      std::optional<catalog_track> found = resolve(track);
      // A file gone since it was indexed is skipped here, before it could
      // cut the song now playing short.
      const bool readable = found && ::access(found->path.c_str(), R_OK) == 0;
      const std::string title = readable ? "" : title_of(track.id, track.path);
      lock.lock();
      if (token_uid_.find(after) == token_uid_.end()) return std::nullopt;  // a load came in
      if (!readable) {
        notice("Could not play “" + title + "”, skipped.");
        noticed = true;
        ++revision_;
        // The search goes on from the unreadable entry; if it was removed meanwhile, `at` becomes
        // -1 and the loop ends.
        at = queue_.find(step->uid);
        continue;
      }
      applied_gain gain;
      if (settings_.replaygain != replaygain_mode::off) {
        gain = gain_for(found->replaygain, album, settings_.replaygain_preamp_db);
      }
      const uint64_t token = next_token_++;
      token_uid_[token] = step->uid;
      // The queue does not move yet; the step is kept until the engine reports this stream
      // started.
      handovers_[token] = {step->uid, *step};
      out = engine_stream{token, found->path, gain.factor, gain.limit};
      break;
    }
  }
  // Skips are told directly rather than through `after_change`, which would also schedule a drain
  // and a save.
  if (noticed) {
    changed_cv_.notify_all();
    std::lock_guard<std::mutex> lock(observers_mutex_);
    for (const auto& observer : observers_) observer();
  }
  return out;
}

void playback::stream_started(uint64_t token) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = token_uid_.find(token);
    if (it == token_uid_.end()) return;
    const auto h = handovers_.find(token);
    if (h != handovers_.end()) {
      const queue_step step = h->second.step;
      handovers_.erase(h);
      // The handed-over song is now heard, so the queue moves to it.
      if (queue_.take(step)) {
        if (step.wraps && queue_.shuffle()) changed(true);
        loaded_uid_ = step.uid;
      } else {
        // Taken out of the queue while it was being handed over: on with
        // what the queue has now.
        std::optional<queue_step> next = queue_.following(false);
        if (next && queue_.take(*next)) {
          load_current(0, !want_playing_);
        } else {
          stop_locked();
        }
      }
    }
    // Tokens older than this one belong to streams the engine has finished.
    token_uid_.erase(token_uid_.begin(), token_uid_.find(token));
    ended_ = false;
    stopped_ = false;
    error_.clear();
    skips_in_a_row_ = 0;
    resume_seconds_ = 0;
    last_clock_ = engine_.clock();
    changed(false);
  }
  after_change();
}

void playback::reached_end(uint64_t token) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (token_uid_.find(token) == token_uid_.end()) return;
    // The place is kept and `ended_` set, so the snapshot shows stopped and `play` carries on from
    // what follows or from the top.
    resume_seconds_ = engine_.clock().position;
    ended_ = true;
    want_playing_ = false;
    loaded_uid_ = 0;
    token_uid_.clear();
    handovers_.clear();
    changed(false);
  }
  after_change();
}

void playback::stream_failed(uint64_t token, bool, const std::string& why) {
  queue_track track;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = token_uid_.find(token);
    if (it == token_uid_.end()) return;
    const int64_t at = queue_.find(it->second);
    if (at >= 0) track = queue_.entries()[at].track;
  }
  // The title is looked up outside the lock, and the token is checked again afterwards.
  const std::string title = title_of(track.id, track.path);
  log_(false, "cannot play " + track.path + ": " + why);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = token_uid_.find(token);
    if (it == token_uid_.end()) return;  // another song was chosen meanwhile
    const auto h = handovers_.find(token);
    // A handed-over song that failed first becomes current, so the skip goes on from it.
    if (h != handovers_.end()) queue_.take(h->second.step);
    loaded_uid_ = 0;
    token_uid_.clear();
    handovers_.clear();
    ++skips_in_a_row_;
    // At most ten, and never more than the queue's length: in a 3-song queue, three failures in a
    // row stop playback. `stream_started` and `replace` reset the count.
    const int limit =
        std::min<int>(kMaxSkipsInARow, std::max<int>(1, static_cast<int>(queue_.size())));
    std::optional<queue_step> step = queue_.following(false);
    if (skips_in_a_row_ >= limit) {
      notice("Could not play “" + title + "”. Playback stopped.");
      skips_in_a_row_ = 0;
      stop_locked();
    } else if (!step) {
      notice("Could not play “" + title + "”.");
      stop_locked();
    } else {
      notice("Could not play “" + title + "”, skipped.");
      step_and_load(*step, true);
    }
    changed(false);
  }
  after_change();
}

void playback::output_failed(const std::string& why) {
  log_(true, "the audio output (AUDIO_OUTPUT \"" + settings().audio_output + "\") failed: " + why);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The place is kept and the song unloaded, so a later `play` reloads it from there; `play`
    // also clears the error.
    resume_seconds_ = engine_.clock().position;
    error_ = "The audio output failed: " + why;
    want_playing_ = false;
    loaded_uid_ = 0;
    token_uid_.clear();
    handovers_.clear();
    changed(false);
  }
  after_change();
}

void playback::clock_changed() {
  const engine_clock c = engine_.clock();
  bool jumped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a new token, a change of playing, a duration change or a jump over half a second
    // counts. Steady ticks do not bump the revision.
    jumped = c.token != last_clock_.token || c.playing != last_clock_.playing ||
             std::fabs(c.now() - last_clock_.now()) > kClockJumpSeconds ||
             c.duration != last_clock_.duration;
    last_clock_ = c;
    if (jumped) changed(false);
  }
  if (jumped) after_change();
}

}  // namespace tamsel::player
