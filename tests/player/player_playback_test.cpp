// Playback through the player's HTTP API: the real main.so, its audio
// engine writing what it plays into a WAV file (AUDIO_OUTPUT "wavenc !
// filesink"), on a library of tones tagged with ReplayGain at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "audio_fixture.h"
#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Each part: 1.5 s (a place saved in a song's last second is not kept).
constexpr size_t kPart = 66150;

// Each test gets a fresh music folder holding one album, "Suite", of three FLAC parts cut from one
// continuous tone, plus a scratch folder for the index, the engine's WAV output and the
// intermediate WAV. server_ stays null until serve() is called, so every test calls serve() before
// any request.
class PlayerPlaybackTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string album = music_.path() + "/Suite";
    fs::create_directories(album);
    // Three parts of one steady tone at 0.8, the second tagged to play at half.
    const pcm16 tone = sine(3 * kPart, 441, 0.8);
    for (size_t i = 0; i < 3; ++i) {
      const std::string path = album + "/0" + std::to_string(i + 1) + ".flac";
      // The same part.wav is overwritten for each part; it only feeds encode() and is not read
      // afterwards.
      const std::string wav = dir_.path() + "/part.wav";
      write_wav(wav, slice(tone, i * kPart, (i + 1) * kPart));
      encode(wav, path);
      fixture_tags tags{"Part " + std::to_string(i + 1), "Ensemble", "Suite", "", "Classical",
                        static_cast<unsigned>(i + 1),    1,          2020,    ""};
      // Only Part 2 gets a track gain: -6.02 dB scales the amplitude by about 0.5, so its 0.8 tone
      // plays at 0.4. This assignment replaces the whole map, so it must come before the album
      // gain is added on the next line.
      if (i == 1) tags.properties = {{"REPLAYGAIN_TRACK_GAIN", "-6.02 dB"}};
      // Every part gets a 0 dB album gain, so album mode plays all three parts at the full 0.8.
      tags.properties["REPLAYGAIN_ALBUM_GAIN"] = "+0.00 dB";
      tag_file(path, tags);
    }
    // out_ is set here so that serve() can build the AUDIO_OUTPUT pipeline that writes playback
    // into this file.
    out_ = dir_.path() + "/out.wav";
  }

  // Starts the player with its index under dir_ and a config of the AUDIO_OUTPUT line followed by
  // `extra`. It returns only once the library reports all 3 tracks, so tests can query /api/tracks
  // straight away.
  void serve(const std::string& extra = "") {
    server_ = std::make_unique<player_server>(
        music_.path(), dir_.path() + "/index",
        "AUDIO_OUTPUT = \"wavenc ! filesink location=" + out_ + "\"\n" + extra);
    // A port of 0 means the server never started listening.
    ASSERT_NE(server_->port(), 0);
    ASSERT_TRUE(server_->wait_for_library([](const json& l) { return l.at("tracks") == 3; }));
  }

  // The status is checked with EXPECT, so a mismatch is reported but the test goes on. parse() is
  // called with exceptions off, so a body that is not JSON yields a discarded value instead of
  // throwing.
  json post(const std::string& target, const json& body = json::object(), int expected = 200) {
    const http_reply r =
        server_->request("POST", target, "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(r.status, expected) << target << " " << body << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json player() { return server_->get_json("/api/player"); }

  // Waits (bounded) until the player's state satisfies `ready`.
  bool eventually(const std::function<bool(const json&)>& ready, std::chrono::seconds limit = 20s) {
    // Polls /api/player every 20 ms until `ready` holds. It returns false once `limit` (20 s by
    // default) runs out.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready(player())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Playback has ended when the status is stopped but a track is still set. The state before
  // anything is queued is also stopped, but with a null track, so it does not count.
  bool ended() {
    return eventually(
        [](const json& p) { return p.at("status") == "stopped" && !p.at("track").is_null(); });
  }

  temp_dir dir_;
  temp_dir music_;
  std::string out_;
  std::unique_ptr<player_server> server_;
};

TEST_F(PlayerPlaybackTest, AnAlbumPlaysFromTheIndexWithItsReplayGain) {
  serve("REPLAYGAIN = \"track\"\n");
  json before = player();
  EXPECT_EQ(before.at("status"), "stopped");
  EXPECT_TRUE(before.at("track").is_null());
  EXPECT_EQ(before.at("replaygain").at("mode"), "track");
  // The index keeps the tags and the track API gives them.
  const json tracks = server_->get_json("/api/tracks?sort=album");
  ASSERT_EQ(tracks.at("total"), 3);
  // With sort=album the parts come in track-number order, so index 1 is Part 2, the only part with
  // a track gain.
  EXPECT_NEAR(tracks.at("tracks").at(1).at("replaygain").at("track_gain").get<double>(), -6.02,
              1e-9);
  // Part 1 has no track gain, so it reads as null, while its "+0.00 dB" album gain reads as 0.0.
  EXPECT_TRUE(tracks.at("tracks").at(0).at("replaygain").at("track_gain").is_null());
  EXPECT_EQ(tracks.at("tracks").at(0).at("replaygain").at("album_gain"), 0.0);

  const int64_t album = tracks.at("tracks").at(0).at("album_id");
  // Queues the whole album through its album_id and labels the queue. No "play" field is sent, and
  // the reply shows it already playing Part 1.
  const json started = post("/api/queue?album_id=" + std::to_string(album), {{"label", "Suite"}});
  EXPECT_EQ(started.at("status"), "playing");
  EXPECT_EQ(started.at("track").at("title"), "Part 1");
  EXPECT_EQ(started.at("queue").at("length"), 3);
  EXPECT_EQ(started.at("queue").at("label"), "Suite");
  ASSERT_TRUE(ended());
  EXPECT_EQ(player().at("track").at("title"), "Part 3");
  // Shuts the player down before out_ is read, so the engine has finished writing the file.
  server_.reset();

  decoded_wav wav;
  ASSERT_TRUE(read_wav(out_, &wav));
  // 3 * kPart frames means the three parts were written back to back, with nothing cut and no gap.
  ASSERT_EQ(wav.frames(), 3 * kPart);
  EXPECT_NEAR(peak(wav, 0, kPart), 0.8, 0.002);
  EXPECT_NEAR(peak(wav, kPart, 2 * kPart), 0.4, 0.002);  // -6.02 dB: half
  // peak() with no end reads from 2 * kPart to the last frame, which is Part 3.
  EXPECT_NEAR(peak(wav, 2 * kPart), 0.8, 0.002);
}

TEST_F(PlayerPlaybackTest, AlbumModeUsesTheAlbumGain) {
  serve("REPLAYGAIN = \"album\"\n");
  const json tracks = server_->get_json("/api/tracks?sort=album");
  // Only Part 2 is queued, the part whose track gain differs from its album gain.
  post("/api/queue", {{"ids", {tracks.at("tracks").at(1).at("id")}}});
  ASSERT_TRUE(ended());
  server_.reset();
  decoded_wav wav;
  ASSERT_TRUE(read_wav(out_, &wav));
  EXPECT_NEAR(peak(wav), 0.8, 0.002);  // the album's 0 dB, not the track's -6 dB
}

TEST_F(PlayerPlaybackTest, CommandsAndTheirErrors) {
  serve();
  // Nothing queued yet.
  post("/api/player/play", json::object(), 409);
  post("/api/player/next", json::object(), 409);
  const json tracks = server_->get_json("/api/tracks?sort=album");
  std::vector<int64_t> ids;
  for (const json& t : tracks.at("tracks")) ids.push_back(t.at("id"));
  // Queued without playing: it waits, paused; nothing is written.
  json s = post("/api/queue?sort=album", {{"start", 1}, {"play", false}});
  EXPECT_EQ(s.at("status"), "paused");
  EXPECT_EQ(s.at("track").at("id"), ids[1]);

  struct bad_case {
    std::string target, body;
    int status;
  };
  // 400 marks a missing, mistyped or out-of-range value, 404 an unknown command, and 409 a
  // well-formed request that does not match the queue (position 99 in a queue of 3, or an entry id
  // that is not at that position). Every error body carries an "error" key.
  for (const bad_case& c : std::vector<bad_case>{
           {"/api/player/seek", "{}", 400},
           {"/api/player/seek", R"({"position": "x"})", 400},
           {"/api/player/seek", R"({"position": 1, "by": 1})", 400},
           {"/api/player/volume", R"({"volume": 2})", 400},
           {"/api/player/volume", R"({"volume": -0.1})", 400},
           {"/api/player/volume", "{}", 400},
           {"/api/player/shuffle", R"({"shuffle": "yes"})", 400},
           {"/api/player/repeat", R"({"repeat": "twice"})", 400},
           {"/api/player/dance", "{}", 404},
           {"/api/player/play", "[1, 2]", 400},
           {"/api/player/play", "{not json", 400},
           {"/api/queue/remove", "{}", 400},
           {"/api/queue/remove", R"({"position": -1})", 400},
           {"/api/queue/remove", R"({"position": 99})", 409},
           {"/api/queue/remove", R"({"position": 0, "entry": 123456})", 409},
           {"/api/queue/move", R"({"from": 0})", 400},
           {"/api/queue/next", R"({"ids": "1,2"})", 400},
           {"/api/queue/next", R"({"ids": [1.5]})", 400},
           {"/api/queue", R"({"start": "first"})", 400},
           {"/api/queue?sort=loudness", "{}", 400},
           {"/api/queue/shuffle", "{}", 404},
       }) {
    const http_reply r = server_->request("POST", c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
  }
  // A known path called with the wrong method gets 405.
  EXPECT_EQ(server_->get("/api/player/play").status, 405);
  EXPECT_EQ(server_->request("POST", "/api/player").status, 405);
  EXPECT_EQ(server_->request("DELETE", "/api/queue").status, 405);

  s = post("/api/player/volume", {{"volume", 0.5}});
  EXPECT_EQ(s.at("volume"), 0.5);
  s = post("/api/player/volume", {{"muted", true}});
  EXPECT_EQ(s.at("muted"), true);
  s = post("/api/player/repeat", {{"repeat", "all"}});
  EXPECT_EQ(s.at("repeat"), "all");
  s = post("/api/player/shuffle", {{"shuffle", true}});
  EXPECT_EQ(s.at("shuffle"), true);
  EXPECT_EQ(s.at("track").at("id"), ids[1]) << "shuffling keeps the current song";
  s = post("/api/player/shuffle", {{"shuffle", false}});
  s = post("/api/player/seek", {{"position", 0.1}});
  EXPECT_NEAR(s.at("position").get<double>(), 0.1, 1e-9);
  // Shuffle was turned off just before, so next follows album order from ids[1] to ids[2].
  s = post("/api/player/next");
  EXPECT_EQ(s.at("track").at("id"), ids[2]);
  s = post("/api/player/pause");
  EXPECT_EQ(s.at("status"), "paused");
  s = post("/api/player/previous");
  EXPECT_EQ(s.at("track").at("id"), ids[1]);
}

TEST_F(PlayerPlaybackTest, TheQueueIsEditedAsTheInterfaceDoes) {
  serve();
  const json tracks = server_->get_json("/api/tracks?sort=album");
  std::vector<int64_t> ids;
  for (const json& t : tracks.at("tracks")) ids.push_back(t.at("id"));
  auto order = [&] {
    std::vector<int64_t> out;
    const json q = server_->get_json("/api/queue?limit=1000");
    for (const json& e : q.at("entries")) out.push_back(e.at("track").at("id"));
    return out;
  };
  post("/api/queue", {{"ids", {ids[0], ids[1]}}, {"play", false}});
  post("/api/queue/append", {{"ids", {ids[2]}}});
  post("/api/queue/next", {{"ids", {ids[2], 999999}}});  // an id the library lacks is left out
  // The three calls leave ids[0] current, with ids[2] queued twice ahead of ids[1]. The 999999 id
  // was dropped, not queued.
  EXPECT_EQ(order(), (std::vector<int64_t>{ids[0], ids[2], ids[2], ids[1]}));
  // offset=1, limit=2 returns positions 1 and 2 of the 4 entries. The position is still 0 because
  // nothing has been jumped to.
  json q = server_->get_json("/api/queue?offset=1&limit=2");
  EXPECT_EQ(q.at("total"), 4);
  EXPECT_EQ(q.at("position"), 0);
  ASSERT_EQ(q.at("entries").size(), 2u);
  EXPECT_EQ(q.at("entries").at(0).at("added"), true);
  // The entry id is the queue entry's own id, not its track id. Naming it in move and remove lets
  // the server check that position and entry still agree.
  const int64_t second = q.at("entries").at(0).at("entry");
  // Moving from 1 to 3 turns [0,2,2,1] into [0,2,1,2]: the entry is taken out at 1, giving
  // [0,2,1], and then put in at 3.
  post("/api/queue/move", {{"from", 1}, {"to", 3}, {"entry", second}});
  EXPECT_EQ(order(), (std::vector<int64_t>{ids[0], ids[2], ids[1], ids[2]}));
  // The entry named is not at that place any more: nothing is taken out.
  post("/api/queue/remove", {{"position", 1}, {"entry", second}}, 409);
  // The named entry now sits at position 3, so removing it there succeeds and leaves [0,2,1].
  post("/api/queue/remove", {{"position", 3}, {"entry", second}});
  EXPECT_EQ(order(), (std::vector<int64_t>{ids[0], ids[2], ids[1]}));
  json s = post("/api/queue/jump", {{"position", 2}});
  EXPECT_EQ(s.at("track").at("id"), ids[1]);
  EXPECT_EQ(s.at("status"), "playing");
  // Clearing keeps the entry that is playing, so only ids[1] is left.
  post("/api/queue/clear");
  EXPECT_EQ(order(), (std::vector<int64_t>{ids[1]}));
  EXPECT_EQ(server_->get_json("/api/queue?limit=0").is_null(), true);  // limit 0 is refused
}

TEST_F(PlayerPlaybackTest, ACommandOnOneConnectionWakesALongPollOnAnother) {
  serve();
  const uint64_t revision = player().at("revision");
  // Nothing changes: the wait runs out (a short one here) with the same state.
  json same = server_->get_json("/api/events?since=" + std::to_string(revision) + "&wait=1");
  // wait=1 limits the long poll to one second. With no change, the same revision comes back.
  EXPECT_EQ(same.at("revision"), revision);
  // Something changed already: at once.
  const auto t0 = std::chrono::steady_clock::now();
  // A since value older than the current revision is answered at once; the 2 s bound checks that
  // the request did not wait.
  json at_once = server_->get_json("/api/events?since=" + std::to_string(revision - 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(at_once.at("revision"), revision);

  // The long poll runs on its own connection in another thread, with no wait parameter. The 300 ms
  // sleep gives it time to start waiting before the volume change.
  auto waiting = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    json s = server_->get_json("/api/events?since=" + std::to_string(revision));
    return std::make_pair(s, std::chrono::steady_clock::now() - start);
  });
  std::this_thread::sleep_for(300ms);
  post("/api/player/volume", {{"volume", 0.3}});
  // The 10 s bound keeps the test from hanging if the poll is never woken.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the long-poll did not wake";
  auto [state, took] = waiting.get();
  EXPECT_GT(state.at("revision").get<uint64_t>(), revision);
  EXPECT_EQ(state.at("volume"), 0.3);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server_->get("/api/events?since=x").status, 400);
  // A non-numeric since, or a wait of 60, is refused with 400.
  EXPECT_EQ(server_->get("/api/events?since=1&wait=60").status, 400);
}

TEST_F(PlayerPlaybackTest, ARestartBringsBackTheQueuePausedAtItsPlace) {
  // The data folder lies outside the index folder, and its name contains a space, which exercises
  // quoting in the config line.
  const std::string data = "DATA_DIR = \"" + dir_.path() + "/user data\"\n";
  serve(data);
  // start 2 puts Part 3 in place, paused; the seek, volume and repeat that follow are all expected
  // back after the restart.
  post("/api/queue?sort=album", {{"start", 2}, {"play", false}, {"label", "the suite"}});
  post("/api/player/seek", {{"position", 0.2}});
  post("/api/player/volume", {{"volume", 0.4}});
  post("/api/player/repeat", {{"repeat", "one"}});
  // The queue is written shortly after its last change.
  std::this_thread::sleep_for(1500ms);
  server_.reset();
  // The queue and settings are kept in user.db under DATA_DIR. That file is what survives the
  // index being deleted below.
  ASSERT_TRUE(fs::exists(dir_.path() + "/user data/user.db"));

  // The index is deleted (a cache): the queue is the user's and stays.
  fs::remove_all(dir_.path() + "/index");
  // serve() waits again for 3 tracks, which a fresh scan rebuilds in the new index. The saved
  // queue must still name the same songs.
  serve(data);
  json s = player();
  EXPECT_EQ(s.at("status"), "paused");
  EXPECT_EQ(s.at("queue").at("length"), 3);
  EXPECT_EQ(s.at("queue").at("position"), 2);
  EXPECT_EQ(s.at("queue").at("label"), "the suite");
  EXPECT_EQ(s.at("track").at("title"), "Part 3");
  // The restored position is only checked to within 0.05 s of the 0.2 s seek.
  EXPECT_NEAR(s.at("position").get<double>(), 0.2, 0.05);
  EXPECT_EQ(s.at("volume"), 0.4);
  EXPECT_EQ(s.at("repeat"), "one");
}

}  // namespace
}  // namespace tamsel::test
