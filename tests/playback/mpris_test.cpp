// The player on the session bus, driven by playerctl (the client media keys
// and desktop shells use) and read back with dbus-send. Run under a session
// bus of its own (dbus-run-session, see CMakeLists.txt).
#include "playback/mpris.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "audio_fixture.h"
#include "command.h"
#include "playback/playback.h"

using namespace std::chrono_literals;
using tamsel::player::catalog_track;
using tamsel::player::mpris_service;
using tamsel::player::playback;
using tamsel::player::playback_settings;
using tamsel::player::playback_snapshot;
using tamsel::player::playback_status;
using tamsel::player::queue_track;
using tamsel::player::repeat_mode;

namespace {

// A catalog kept in a map by id; lookups return copies, and a missing id or path gives nullopt.
class tone_catalog : public tamsel::player::track_catalog {
 public:
  // A second add with the same id replaces the earlier track.
  void add(catalog_track t) { tracks_[t.id] = std::move(t); }
  std::optional<catalog_track> track(int64_t id) override {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return std::nullopt;
    return it->second;
  }
  // Scans in id order and returns the first track whose path matches exactly.
  std::optional<catalog_track> track_at_path(const std::string& path) override {
    for (const auto& [id, t] : tracks_) {
      if (t.path == path) return t;
    }
    return std::nullopt;
  }
  // Every id gets the same cover; SetUp puts a space in its name so the art URL's percent-encoding
  // ("%20") can be checked.
  std::string cover_file(int64_t) override { return cover; }
  std::string cover;

 private:
  std::map<int64_t, catalog_track> tracks_;  // filled before the player starts
};

// Only the command's output is used, with trailing newlines and spaces cut off, so replies compare
// with plain strings such as "Playing"; the exit status is not looked at.
std::string run(const std::vector<std::string>& argv) {
  const tamsel::test::command_result r = tamsel::test::run_command(argv, {}, "", 20s);
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Naming the player sends each command to this player only, even if other MPRIS players share the
// bus.
std::string playerctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"playerctl", "--player=tamsel"});
  return run(args);
}

// A property read with dbus-send, as its printed value ("string \"...\"").
std::string property(const std::string& interface, const std::string& name) {
  // --print-reply=literal prints the bare value, which the tests search for a substring rather
  // than compare whole.
  return run({"dbus-send", "--session", "--print-reply=literal",
              "--dest=" + std::string(mpris_service::kBusName), "/org/mpris/MediaPlayer2",
              "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name});
}

// Polls every 50 ms; with the default 10 s that is about 200 tries. Once the limit has passed it
// returns false without one last check.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A running player with three queued tones and its MPRIS service on the session bus; window_shown_
// and raised_ stand in for the window.
class mpris_test : public ::testing::Test {
 protected:
  // The three tracks are 30 s sines at 220, 440 and 660 Hz on one album, as tracks 1 to 3. The
  // player has no store, and its output is paced in real time, so positions advance as they would
  // on a device.
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    for (int64_t id = 1; id <= 3; ++id) {
      catalog_track t;
      t.id = id;
      t.path = dir_.path() + "/tone" + std::to_string(id) + ".wav";
      t.title = "Tone " + std::to_string(id);
      t.artist = "The Sines";
      t.album = "Waves";
      t.track_number = id;
      t.disc_number = 1;
      t.album_id = 1;
      t.duration = 30;
      // 30 * 44100 frames at 44.1 kHz is 30 s, matching the catalog's duration that mpris:length
      // reports as 30000000 microseconds.
      tamsel::test::write_wav(t.path, tamsel::test::sine(30 * 44100, 220.0 * id, 0.2));
      catalog_.add(t);
      list_.push_back({t.id, t.path, 1});
    }
    catalog_.cover = dir_.path() + "/cover art.jpg";
    playback_settings settings;
    settings.audio_output = "fakesink sync=true";
    player_ =
        std::make_unique<playback>(settings, &catalog_, nullptr, [](bool, const std::string&) {});
    std::string err;
    ASSERT_TRUE(player_->start(&err)) << err;
    tamsel::player::window_control window;
    // can_raise reads the flag on each call, so flipping window_shown_ shows in the next CanRaise
    // read.
    window.can_raise = [this] { return window_shown_.load(); };
    window.raise = [this] { ++raised_; };
    mpris_ =
        std::make_unique<mpris_service>(*player_, catalog_, window, [this](const std::string& l) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_.push_back(l);
        });
    mpris_->start();
    // start can return before the name is owned; tests that call playerctl need the name first.
    ASSERT_TRUE(eventually([&] { return mpris_->bus_name() == mpris_service::kBusName; }));
  }
  // mpris_ was built from *player_, so it goes first.
  void TearDown() override {
    mpris_.reset();
    player_.reset();
  }
  playback_snapshot state() { return player_->snapshot(); }
  // The "0" prefix lets an empty reply parse as 0 instead of throwing; "10.5" becomes "010.5",
  // still 10.5.
  double position() { return std::stod("0" + playerctl({"position"})); }

  tamsel::test::temp_dir dir_;
  tone_catalog catalog_;
  std::vector<queue_track> list_;
  std::unique_ptr<playback> player_;
  std::unique_ptr<mpris_service> mpris_;
  std::atomic<bool> window_shown_{true};
  std::atomic<int> raised_{0};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(mpris_test, is_on_the_bus_from_start_up_with_its_identity) {
  // Nothing has played yet.
  EXPECT_EQ(run({"playerctl", "--list-all"}), "tamsel");
  // Before anything is queued, the status is Stopped, not an error.
  EXPECT_EQ(playerctl({"status"}), "Stopped");
  EXPECT_NE(property("org.mpris.MediaPlayer2", "DesktopEntry").find("org.tamsel.Player"),
            std::string::npos);
  EXPECT_NE(property("org.mpris.MediaPlayer2", "Identity").find("Tamsel Music Player"),
            std::string::npos);
  EXPECT_NE(property("org.mpris.MediaPlayer2", "CanRaise").find("true"), std::string::npos);
  window_shown_ = false;  // the browser fallback: nothing to raise
  EXPECT_NE(property("org.mpris.MediaPlayer2", "CanRaise").find("false"), std::string::npos);
  EXPECT_NE(property("org.mpris.MediaPlayer2.Player", "CanPlay").find("false"), std::string::npos)
      << "nothing is queued";
  // --print-reply makes dbus-send wait for the method's reply, so the raise has been counted when
  // it returns.
  run({"dbus-send", "--session", "--print-reply", "--dest=" + std::string(mpris_service::kBusName),
       "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Raise"});
  EXPECT_EQ(raised_, 1);
}

TEST_F(mpris_test, plays_and_tells_what_plays) {
  // The queue starts at its first track, so the metadata below is Tone 1's.
  player_->replace(list_, 0, "Waves", false, true);
  EXPECT_TRUE(eventually([] { return playerctl({"status"}) == "Playing"; }));
  EXPECT_EQ(playerctl({"metadata", "title"}), "Tone 1");
  EXPECT_EQ(playerctl({"metadata", "artist"}), "The Sines");
  EXPECT_EQ(playerctl({"metadata", "album"}), "Waves");
  EXPECT_EQ(playerctl({"metadata", "xesam:trackNumber"}), "1");
  EXPECT_EQ(playerctl({"metadata", "mpris:length"}), "30000000");
  EXPECT_EQ(playerctl({"metadata", "mpris:artUrl"}), "file://" + dir_.path() + "/cover%20art.jpg");
  // playerctl prints an object path in quotes.
  const std::string trackid = playerctl({"metadata", "mpris:trackid"});
  EXPECT_EQ(trackid.rfind("'/org/tamsel/Player/Track/", 0), 0u) << trackid;

  // On success, playerctl next prints nothing.
  EXPECT_EQ(playerctl({"next"}), "");
  EXPECT_TRUE(eventually([] { return playerctl({"metadata", "title"}) == "Tone 2"; }));
  EXPECT_NE(playerctl({"metadata", "mpris:trackid"}), trackid);
  playerctl({"previous"});
  EXPECT_TRUE(eventually([] { return playerctl({"metadata", "title"}) == "Tone 1"; }));
  playerctl({"pause"});
  EXPECT_TRUE(eventually([] { return playerctl({"status"}) == "Paused"; }));
  EXPECT_EQ(state().status, playback_status::paused);
  playerctl({"play-pause"});
  EXPECT_TRUE(eventually([] { return playerctl({"status"}) == "Playing"; }));
  playerctl({"stop"});
  EXPECT_TRUE(eventually([] { return playerctl({"status"}) == "Stopped"; }));
}

// The position tolerances are 1.5 s because the song keeps playing between the command and the
// check.
TEST_F(mpris_test, seeks_absolutely_and_relatively_and_sets_the_modes) {
  player_->replace(list_, 0, "Waves", false, true);
  ASSERT_TRUE(eventually([] { return playerctl({"status"}) == "Playing"; }));
  // SetPosition, checked against the current track id.
  playerctl({"position", "10"});
  EXPECT_TRUE(eventually([&] { return std::fabs(state().position - 10) < 1.5; }))
      << state().position;
  EXPECT_NEAR(position(), 10, 1.5);
  // A relative seek is relative (WebKit's player took it as absolute).
  playerctl({"position", "5+"});
  // From 10 s, "5+" should land near 15; an absolute seek would land near 5.
  EXPECT_TRUE(eventually([&] { return std::fabs(state().position - 15) < 1.5; }))
      << state().position;
  playerctl({"position", "3-"});
  EXPECT_TRUE(eventually([&] { return std::fabs(state().position - 12) < 1.5; }))
      << state().position;
  // A SetPosition for another track is ignored.
  run({"dbus-send", "--session", "--print-reply", "--dest=" + std::string(mpris_service::kBusName),
       "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.SetPosition",
       "objpath:/org/tamsel/Player/Track/999", "int64:1000000"});
  // Had the SetPosition for track 999 been applied, the position would be near 1 s instead of
  // above 10.
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(state().position, 10);

  playerctl({"volume", "0.25"});
  // Exact comparison holds because 0.25 is exact in binary.
  EXPECT_TRUE(eventually([&] { return state().volume == 0.25; }));
  // playerctl prints the volume with six decimals.
  EXPECT_EQ(playerctl({"volume"}), "0.250000");
  playerctl({"shuffle", "On"});
  EXPECT_TRUE(eventually([&] { return state().shuffle; }));
  EXPECT_EQ(playerctl({"shuffle"}), "On");
  playerctl({"loop", "Track"});
  EXPECT_TRUE(eventually([&] { return state().repeat == repeat_mode::one; }));
  EXPECT_EQ(playerctl({"loop"}), "Track");
  playerctl({"loop", "Playlist"});
  EXPECT_TRUE(eventually([&] { return state().repeat == repeat_mode::all; }));
  // Changes made elsewhere (the page) reach the bus.
  player_->set_repeat(repeat_mode::off);
  EXPECT_TRUE(eventually([] { return playerctl({"loop"}) == "None"; }));
}

// Without a session bus the service logs one line and leaves bus_name empty, while the player
// still takes commands.
TEST(mpris_without_a_bus_test, the_player_works_and_says_so_once) {
  tamsel::test::temp_dir runtime;
  // The address is saved so it can be put back at the end for the tests that follow.
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr
                                  ? std::getenv("DBUS_SESSION_BUS_ADDRESS")
                                  : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  tone_catalog catalog;
  playback_settings settings;
  settings.audio_output = "fakesink";
  playback player(settings, &catalog, nullptr, [](bool, const std::string&) {});
  std::string err;
  ASSERT_TRUE(player.start(&err)) << err;
  std::vector<std::string> lines;
  std::mutex mutex;
  {
    mpris_service mpris(player, catalog, {}, [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    });
    mpris.start();
    // Waits for the service's first log line, which says it found no bus.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !lines.empty();
    }));
    // The volume change comes after that line, and the check below shows it adds no second line.
    player.set_volume(0.5);  // changes go on without a bus
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mpris.bus_name(), "");
  }
  // Checked after mpris is destroyed, so any line logged while it shut down is counted too.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no session bus"), std::string::npos) << lines[0];
  EXPECT_EQ(player.snapshot().volume, 0.5);
  if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace
