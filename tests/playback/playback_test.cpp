// The player over the engine: the queue played through GStreamer with a
// catalog and a store of the test's own, ReplayGain chosen per song, songs
// that fail skipped, the output failing, a restart bringing the queue back,
// and a change waking whoever waits for one.
#include "playback/playback.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "audio_fixture.h"
#include "command.h"

using namespace std::chrono_literals;
using tamsel::player::catalog_track;
using tamsel::player::playback;
using tamsel::player::playback_settings;
using tamsel::player::playback_snapshot;
using tamsel::player::playback_status;
using tamsel::player::queue_entry;
using tamsel::player::queue_track;
using tamsel::player::repeat_mode;
using tamsel::player::replaygain_mode;
using tamsel::player::saved_playback;
using tamsel::player::song_listen;

namespace {

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class fake_catalog : public tamsel::player::track_catalog {
 public:
  void add(catalog_track t) {
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[t.id] = t;
  }
  void renumber(const std::map<int64_t, int64_t>& ids) {
    // As after the index was deleted and built again: the same files under
    // other ids, an old id naming another file.
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<int64_t, catalog_track> renumbered;
    for (auto& [id, t] : tracks_) {
      t.id = ids.at(id);
      renumbered[t.id] = t;
    }
    tracks_ = renumbered;
  }
  std::optional<catalog_track> track(int64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<catalog_track> track_at_path(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, t] : tracks_) {
      if (t.path == path) return t;
    }
    return std::nullopt;
  }
  std::string cover_file(int64_t) override { return ""; }

 private:
  std::mutex mutex_;
  std::map<int64_t, catalog_track> tracks_;
};

class memory_store : public tamsel::player::playback_store {
 public:
  std::optional<saved_playback> load() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
  }
  void save_queue(const std::vector<queue_entry>& entries, const std::string& label) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!saved_) saved_ = saved_playback{};
    saved_->entries = entries;
    saved_->label = label;
  }
  void save_state(int64_t position, double seconds, bool shuffle, repeat_mode repeat, double volume,
                  bool muted) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!saved_) saved_ = saved_playback{};
    saved_->position = position;
    saved_->seconds = seconds;
    saved_->shuffle = shuffle;
    saved_->repeat = repeat;
    saved_->volume = volume;
    saved_->muted = muted;
  }
  std::optional<saved_playback> saved() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
  }
  void song_listened(const song_listen& listen) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listens_.push_back(listen);
  }
  std::vector<song_listen> listens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listens_;
  }

 private:
  std::mutex mutex_;
  std::optional<saved_playback> saved_;
  std::vector<song_listen> listens_;
};

class playback_test : public ::testing::Test {
 protected:
  // A track of the catalog: a sine of `seconds` at `amplitude`, as WAV.
  catalog_track add_tone(int64_t id, double seconds, double amplitude, int64_t album_id = 1) {
    catalog_track t;
    t.id = id;
    t.path = dir_.path() + "/tone" + std::to_string(id) + ".wav";
    t.title = "Tone " + std::to_string(id);
    t.album_id = album_id;
    t.duration = seconds;
    tamsel::test::write_wav(
        t.path, tamsel::test::sine(static_cast<size_t>(seconds * 44100), 441, amplitude));
    catalog_.add(t);
    return t;
  }
  static std::vector<queue_track> list_of(const std::vector<catalog_track>& tracks) {
    std::vector<queue_track> out;
    for (const auto& t : tracks) out.push_back({t.id, t.path, t.album_id});
    return out;
  }
  std::unique_ptr<playback> make(playback_settings settings) {
    auto p = std::make_unique<playback>(std::move(settings), &catalog_, &store_,
                                        [this](bool, const std::string& line) {
                                          std::lock_guard<std::mutex> lock(log_mutex_);
                                          log_.push_back(line);
                                        });
    std::string err;
    EXPECT_TRUE(p->start(&err)) << err;
    return p;
  }
  static playback_settings to_file(const std::string& path,
                                   replaygain_mode mode = replaygain_mode::automatic) {
    playback_settings s;
    s.audio_output = "wavenc ! filesink location=" + path;
    s.replaygain = mode;
    return s;
  }
  static playback_settings in_real_time() {
    playback_settings s;
    s.audio_output = "fakesink sync=true";
    return s;
  }
  // Waits (bounded) until `ready` holds for the player's state.
  static bool eventually(playback& p, const std::function<bool(const playback_snapshot&)>& ready,
                         std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (ready(p.snapshot())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static bool ended(const playback_snapshot& s) {
    return s.status == playback_status::stopped && s.uid != 0;
  }

  tamsel::test::temp_dir dir_;
  fake_catalog catalog_;
  memory_store store_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(playback_test, replaygain_follows_the_mode_the_tags_and_the_peak) {
  struct row {
    const char* what;
    replaygain_mode mode;
    tamsel::player::replaygain_tags tags;
    bool shuffled;
    double expected_peak;  // of a sine at 0.4 (0.9 for the loud rows)
  };
  const double half = -6.0206;  // dB
  const std::vector<row> rows = {
      {"track mode, track gain",
       replaygain_mode::track,
       {half, std::nullopt, -12.0, 0.5},
       false,
       0.2},
      {"album mode, album gain", replaygain_mode::album, {-12.0, 0.5, half, 0.5}, false, 0.2},
      {"auto, an album in order", replaygain_mode::automatic, {-12.0, 0.5, half, 0.5}, false, 0.2},
      {"auto, shuffled", replaygain_mode::automatic, {half, 0.5, -12.0, 0.5}, true, 0.2},
      {"off", replaygain_mode::off, {half, 0.5, half, 0.5}, false, 0.4},
      {"no tags", replaygain_mode::track, {}, false, 0.4},
      // +12 dB on a file peaking at 0.9: capped by the peak, so no clipping.
      {"capped by the peak",
       replaygain_mode::track,
       {12.0, 0.9, std::nullopt, std::nullopt},
       false,
       1.0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const double amplitude = r.expected_peak >= 1.0 ? 0.9 : 0.4;
    std::vector<catalog_track> album;
    for (int64_t id = 1; id <= 2; ++id) {
      catalog_track t = add_tone(id, 0.3, amplitude);
      t.replaygain = r.tags;
      catalog_.add(t);
      album.push_back(t);
    }
    const std::string out = dir_.path() + "/rg.wav";
    auto p = make(to_file(out, r.mode));
    p->replace(list_of(album), 0, "album", r.shuffled, true);
    ASSERT_TRUE(eventually(*p, ended));
    p.reset();
    tamsel::test::decoded_wav wav;
    ASSERT_TRUE(tamsel::test::read_wav(out, &wav));
    EXPECT_EQ(wav.frames(), 2u * 13230);
    EXPECT_NEAR(tamsel::test::peak(wav), std::min(r.expected_peak, 32767.0 / 32768), 0.002);
  }
}

TEST_F(playback_test, a_song_that_fails_is_skipped_with_a_notice_and_a_run_of_failures_stops) {
  const catalog_track a = add_tone(1, 0.3, 0.5);
  catalog_track broken;
  broken.id = 2;
  broken.title = "Broken";
  broken.path = dir_.path() + "/broken.wav";
  write_text(broken.path, "RIFF but not really a WAV file at all");
  catalog_.add(broken);
  const catalog_track c = add_tone(3, 0.3, 0.5);
  catalog_track gone;  // in the index, but its file was deleted
  gone.id = 4;
  gone.title = "Gone";
  gone.path = dir_.path() + "/gone.wav";
  catalog_.add(gone);
  {
    const std::string out = dir_.path() + "/skip.wav";
    auto p = make(to_file(out));
    p->replace(list_of({a, broken, c, gone, c}), 0, "", false, true);
    ASSERT_TRUE(eventually(*p, ended));
    EXPECT_EQ(p->snapshot().queue_position, 4);
    p.reset();
    tamsel::test::decoded_wav wav;
    ASSERT_TRUE(tamsel::test::read_wav(out, &wav));
    // The broken file, handed over while the first song played, stopped it
    // (the output was started again for the next song); the missing one was
    // seen before it was handed over, so the last two play as one.
    EXPECT_EQ(wav.frames(), 2u * 13230);
    std::lock_guard<std::mutex> lock(log_mutex_);
    ASSERT_EQ(log_.size(), 1u) << testing::PrintToString(log_);
    EXPECT_NE(log_[0].find("broken.wav"), std::string::npos) << log_[0];
  }
  {
    auto p = make(to_file(dir_.path() + "/none.wav"));
    uint64_t notices = p->snapshot().notice_id;
    p->replace(list_of({broken, gone, broken}), 0, "", false, true);
    ASSERT_TRUE(eventually(*p, [&](const playback_snapshot& s) {
      return s.status == playback_status::stopped && s.notice_id >= notices + 3;
    }));
    const playback_snapshot s = p->snapshot();
    EXPECT_EQ(s.notice, "Could not play “Broken”. Playback stopped.");
    // Nothing spins on: the state stays still.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p->snapshot().revision, s.revision);
  }
}

TEST_F(playback_test, a_failing_output_pauses_with_an_error_and_play_tries_again) {
  const catalog_track a = add_tone(1, 0.3, 0.5);
  auto p = make(to_file(dir_.path() + "/no/such/folder/out.wav"));
  p->replace(list_of({a}), 0, "", false, true);
  ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return !s.error.empty(); }));
  playback_snapshot s = p->snapshot();
  EXPECT_EQ(s.status, playback_status::paused);
  EXPECT_NE(s.error.find("The audio output failed"), std::string::npos) << s.error;
  const uint64_t revision = s.revision;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p->snapshot().revision, revision) << "something retries on its own";
  EXPECT_TRUE(p->play());
  ASSERT_TRUE(eventually(*p, [&](const playback_snapshot& s) {
    return !s.error.empty() && s.revision > revision + 1;
  }));
}

// An output that fails while a song plays (identity's error-after, inside
// the output's bin, fails as a device that is unplugged does): playback
// pauses at its place with the error set, nothing retries or spins, and
// Play makes the output again and plays on from there.
TEST_F(playback_test, an_output_that_fails_while_playing_pauses_there_without_a_spin) {
  const catalog_track a = add_tone(1, 30, 0.3);
  playback_settings settings;
  settings.audio_output = "identity error-after=60 ! fakesink sync=true";
  auto p = make(settings);
  p->replace(list_of({a}), 0, "", false, true);
  ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return !s.error.empty(); }));
  playback_snapshot s = p->snapshot();
  EXPECT_EQ(s.status, playback_status::paused);
  EXPECT_NE(s.error.find("The audio output failed"), std::string::npos) << s.error;
  EXPECT_EQ(s.track_id, 1);
  const double failed_at = s.position;
  EXPECT_GT(failed_at, 0.2) << "it failed before anything was heard";
  EXPECT_LT(failed_at, 10);

  // Still: no revision moves, and the process uses next to no CPU time.
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu() - cpu_before, 250ms) << "something spins after the output failed";
  EXPECT_EQ(p->snapshot().revision, s.revision) << "something retries on its own";
  EXPECT_NEAR(p->snapshot().position, failed_at, 0.01);

  // Play makes the output again: the error clears and the song goes on
  // from where it stopped (until the new output fails the same way).
  EXPECT_TRUE(p->play());
  ASSERT_TRUE(eventually(*p, [&](const playback_snapshot& s) {
    return s.status == playback_status::playing && s.error.empty() && s.position > failed_at + 0.1;
  }));
  ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return !s.error.empty(); }));
  EXPECT_GT(p->snapshot().position, failed_at + 0.2);
}

TEST_F(playback_test, commands_move_through_the_queue_and_the_song) {
  const catalog_track a = add_tone(1, 8, 0.3), b = add_tone(2, 8, 0.3), c = add_tone(3, 8, 0.3);
  auto p = make(in_real_time());
  EXPECT_FALSE(p->play()) << "nothing queued";
  p->replace(list_of({a, b, c}), 1, "list", false, true);
  playback_snapshot s = p->snapshot();
  EXPECT_EQ(s.track_id, 2);
  EXPECT_EQ(s.status, playback_status::playing);
  ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return s.position > 0.2; }));

  EXPECT_TRUE(p->pause());
  EXPECT_EQ(p->snapshot().status, playback_status::paused);
  EXPECT_TRUE(p->toggle());
  EXPECT_EQ(p->snapshot().status, playback_status::playing);

  // Previous within the first 3 s goes back a song; later it restarts it.
  EXPECT_TRUE(p->previous());
  EXPECT_EQ(p->snapshot().track_id, 1);
  // A seek's answer, and every one after it, is at the new place, though the
  // engine takes it up on its own thread a moment later.
  EXPECT_TRUE(p->seek(5));
  EXPECT_NEAR(p->snapshot().position, 5, 0.5);
  ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return s.position >= 5; }));
  for (int i = 0; i < 20; ++i) ASSERT_GE(p->snapshot().position, 5) << "back to the old place";
  EXPECT_TRUE(p->previous());
  s = p->snapshot();
  EXPECT_EQ(s.track_id, 1);
  EXPECT_LT(s.position, 1);

  EXPECT_TRUE(p->next());
  EXPECT_TRUE(p->next());
  EXPECT_EQ(p->snapshot().track_id, 3);
  EXPECT_FALSE(p->next()) << "past the end without repeat";
  p->set_repeat(repeat_mode::all);
  EXPECT_TRUE(p->next());
  EXPECT_EQ(p->snapshot().track_id, 1);

  // Seeks stay within the song.
  EXPECT_TRUE(p->seek(-4));
  EXPECT_EQ(p->snapshot().position, 0);
  EXPECT_FALSE(p->seek(std::nan("")));

  EXPECT_TRUE(p->stop());
  s = p->snapshot();
  EXPECT_EQ(s.status, playback_status::stopped);
  EXPECT_EQ(s.track_id, 1);
  EXPECT_TRUE(p->play());
  EXPECT_EQ(p->snapshot().status, playback_status::playing);
  ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return s.position > 0.1; }));
}

TEST_F(playback_test, a_restart_brings_back_the_queue_the_place_and_the_volume_paused) {
  const catalog_track a = add_tone(1, 8, 0.3), b = add_tone(2, 8, 0.3);
  {
    auto p = make(in_real_time());
    p->replace(list_of({a, b}), 1, "two tones", false, true);
    p->set_volume(0.25);
    p->set_repeat(repeat_mode::one);
    p->seek(3);
    ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return s.position >= 3.5; }));
    p->pause();
    p->shutdown();
  }
  // The index was built again meanwhile: b's old id is a's now.
  catalog_.renumber({{1, 2}, {2, 3}});
  auto p = make(in_real_time());
  playback_snapshot s = p->snapshot();
  EXPECT_EQ(s.status, playback_status::paused);
  EXPECT_EQ(s.queue_length, 2);
  EXPECT_EQ(s.queue_position, 1);
  EXPECT_EQ(s.path, b.path);
  EXPECT_EQ(s.label, "two tones");
  EXPECT_NEAR(s.position, 3.5, 0.6);
  EXPECT_EQ(s.volume, 0.25);
  EXPECT_EQ(s.repeat, repeat_mode::one);
  // It plays on from there, found by its path.
  EXPECT_TRUE(p->play());
  ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) {
    return s.status == playback_status::playing && s.duration > 0;
  }));
  EXPECT_GE(p->snapshot().position, 3.0);
}

TEST_F(playback_test, the_song_playing_at_exit_is_handed_to_the_store_as_heard_so_far) {
  const catalog_track a = add_tone(1, 6, 0.3);
  {
    auto p = make(in_real_time());
    p->replace(list_of({a}), 0, "one tone", false, true);
    ASSERT_TRUE(eventually(*p, [](const playback_snapshot& s) { return s.position >= 3.2; }));
    p->shutdown();
    // Once: nothing more when the player is destroyed.
  }
  const std::vector<song_listen> listens = store_.listens();
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_EQ(listens[0].track.id, 1);
  EXPECT_EQ(listens[0].track.path, a.path);
  EXPECT_GT(listens[0].heard, 3.0);  // more than half: the store counts a play
  EXPECT_LT(listens[0].heard, 6.0);  // still playing, not ended by itself
  EXPECT_NEAR(listens[0].duration, 6.0, 0.1);
  EXPECT_FALSE(listens[0].next_at.has_value());
}

TEST_F(playback_test, a_change_wakes_a_waiter_at_once) {
  const catalog_track a = add_tone(1, 2, 0.3);
  auto p = make(in_real_time());
  const uint64_t before = p->snapshot().revision;
  // Nothing changed: the wait runs to its end.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->wait_for_change(before, 200).revision, before);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
  // Something already changed since: no wait at all.
  EXPECT_EQ(p->wait_for_change(before - 1, 20000).revision, before);

  std::thread command([&] {
    std::this_thread::sleep_for(100ms);
    p->replace(list_of({a}), 0, "", false, false);
  });
  const auto t1 = std::chrono::steady_clock::now();
  const playback_snapshot s = p->wait_for_change(before, 20000);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
  EXPECT_GT(s.revision, before);
  EXPECT_EQ(s.track_id, 1);
  command.join();
}

}  // namespace
