// The audio engine on its own: files handed over one after another in
// about-to-finish, with the output a WAV file (AUDIO_OUTPUT "wavenc !
// filesink"), so what would have been heard is read back and compared with
// what went in, sample for sample.
#include "playback/audio_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "command.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamsel::player::audio_engine;
using tamsel::player::engine_listener;
using tamsel::player::engine_stream;

namespace {

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Plays a fixed list of streams in order and records what the engine says.
class list_listener : public engine_listener {
 public:
  explicit list_listener(std::vector<engine_stream> streams) : streams_(std::move(streams)) {}

  std::optional<engine_stream> next_stream(uint64_t after) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i + 1 < streams_.size(); ++i) {
      if (streams_[i].token == after) return streams_[i + 1];
    }
    return std::nullopt;
  }
  void stream_started(uint64_t token) override { note("started " + std::to_string(token)); }
  void reached_end(uint64_t token) override { note("end " + std::to_string(token)); }
  void stream_failed(uint64_t token, bool heard, const std::string& why) override {
    note("failed " + std::to_string(token) + (heard ? " heard" : "") + ": " + why);
  }
  void output_failed(const std::string& why) override { note("output failed: " + why); }
  void clock_changed() override {}

  // Waits (bounded) for an event that begins with `prefix`.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const std::string& e : events_) {
        if (e.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void note(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<engine_stream> streams_;
  std::vector<std::string> events_;
};

std::string wav_output(const std::string& path) {
  return "wavenc ! filesink location=" + path;
}

// Plays `paths` as one album into a WAV file and reads it back.
tamsel::test::decoded_wav play_album(const std::vector<std::string>& paths, const std::string& out,
                                     std::vector<double> gains = {}, bool limit = false) {
  std::vector<engine_stream> streams;
  for (size_t i = 0; i < paths.size(); ++i) {
    streams.push_back({i + 1, paths[i], i < gains.size() ? gains[i] : 1.0, limit});
  }
  list_listener listener(streams);
  {
    audio_engine engine(&listener);
    std::string err;
    EXPECT_TRUE(engine.start(wav_output(out), &err)) << err;
    engine.load(streams.front(), 0, false);
    EXPECT_TRUE(listener.wait_for("end")) << ::testing::PrintToString(listener.events());
  }
  // Every stream started once, in order, and none failed.
  std::vector<std::string> expected;
  for (size_t i = 1; i <= paths.size(); ++i) expected.push_back("started " + std::to_string(i));
  expected.push_back("end " + std::to_string(paths.size()));
  EXPECT_EQ(listener.events(), expected);
  tamsel::test::decoded_wav wav;
  EXPECT_TRUE(tamsel::test::read_wav(out, &wav)) << out;
  return wav;
}

class engine_test : public ::testing::Test {
 protected:
  // Three seconds of noise cut into three parts at frames that are no
  // codec's frame boundary (FLAC's 4096, MP3's 1152, Vorbis's and Opus's).
  void SetUp() override {
    whole_ = tamsel::test::noise(3 * 44100, 0.5, 7);
    cuts_ = {0, 44100 + 1234, 2 * 44100 + 577, whole_.frames()};
    for (size_t i = 0; i + 1 < cuts_.size(); ++i) {
      const std::string path = dir_.path() + "/part" + std::to_string(i + 1) + ".wav";
      tamsel::test::write_wav(path, tamsel::test::slice(whole_, cuts_[i], cuts_[i + 1]));
      wavs_.push_back(path);
    }
  }
  std::vector<std::string> encoded(const std::string& ext) {
    std::vector<std::string> out;
    for (const std::string& wav : wavs_) {
      const std::string path = fs::path(wav).replace_extension(ext);
      tamsel::test::encode(wav, path);
      out.push_back(path);
    }
    return out;
  }
  std::string whole_bytes() const {
    return std::string(reinterpret_cast<const char*>(whole_.samples.data()),
                       whole_.samples.size() * 2);
  }

  tamsel::test::temp_dir dir_;
  tamsel::test::pcm16 whole_;
  std::vector<size_t> cuts_;
  std::vector<std::string> wavs_;
};

TEST_F(engine_test, wav_and_flac_albums_play_as_one_stream_bit_for_bit) {
  for (const std::string ext : {".wav", ".flac"}) {
    SCOPED_TRACE(ext);
    const std::vector<std::string> parts = ext == ".wav" ? wavs_ : encoded(ext);
    const auto wav = play_album(parts, dir_.path() + "/out" + ext + ".wav");
    EXPECT_EQ(wav.bits, 16);
    EXPECT_FALSE(wav.is_float);
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.data.size(), whole_bytes().size());
    EXPECT_TRUE(wav.data == whole_bytes()) << "the output is not the three parts joined";
  }
}

// Lossy codecs do not give back the samples, but their gapless information
// (Vorbis's and Opus's granule positions and Opus's pre-skip; for MP3 the
// encoder's delay and padding in the LAME tag, which GStreamer 1.22's
// mpegaudioparse trims) must leave no silence at the joins and the length
// within one codec frame.
TEST_F(engine_test, vorbis_opus_and_mp3_albums_have_no_gap_at_the_joins) {
  struct lossy {
    const char* ext;
    int out_rate;
    size_t frame;  // the codec's longest frame, in output frames
  };
  for (const lossy& codec :
       {lossy{".ogg", 44100, 2048}, lossy{".opus", 48000, 960}, lossy{".mp3", 44100, 1152}}) {
    SCOPED_TRACE(codec.ext);
    const auto wav = play_album(encoded(codec.ext), dir_.path() + "/out" + codec.ext + ".wav");
    ASSERT_EQ(wav.rate, codec.out_rate);
    const double scale = static_cast<double>(codec.out_rate) / 44100;
    const auto expected = static_cast<double>(whole_.frames()) * scale;
    EXPECT_LE(std::fabs(static_cast<double>(wav.frames()) - expected), codec.frame)
        << wav.frames() << " frames out, " << expected << " expected";
    for (size_t i = 1; i + 1 < cuts_.size(); ++i) {
      const auto join = static_cast<size_t>(static_cast<double>(cuts_[i]) * scale);
      const size_t around = codec.out_rate / 20;  // 50 ms either side
      // Noise at half of full scale is never this quiet for a millisecond.
      EXPECT_LT(tamsel::test::longest_silence(wav, join - around, join + around, 0.002),
                static_cast<size_t>(codec.out_rate / 1000))
          << "silence at the join after part " << i;
    }
  }
}

TEST_F(engine_test, each_stream_gets_its_own_gain_from_its_first_sample) {
  // A steady sine, so the amplitude is easy to read: full, half, full.
  const auto tone = tamsel::test::sine(3 * 44100, 441, 0.8);
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < cuts_.size(); ++i) {
    const std::string path = dir_.path() + "/tone" + std::to_string(i + 1) + ".wav";
    tamsel::test::write_wav(path, tamsel::test::slice(tone, cuts_[i], cuts_[i + 1]));
    parts.push_back(path);
  }
  const double half = std::pow(10.0, -6.02 / 20);
  const auto wav = play_album(parts, dir_.path() + "/gain.wav", {1.0, half, 1.0});
  ASSERT_EQ(wav.frames(), tone.frames());
  EXPECT_NEAR(tamsel::test::peak(wav, 0, cuts_[1]), 0.8, 0.001);
  EXPECT_NEAR(tamsel::test::peak(wav, cuts_[1], cuts_[2]), 0.4, 0.001);
  EXPECT_NEAR(tamsel::test::peak(wav, cuts_[2]), 0.8, 0.001);
  // The gain changes exactly at the join: the last sample of the first
  // part is at full gain, the first of the second at half.
  const auto ch = static_cast<size_t>(wav.channels);
  const double before = wav.samples[(cuts_[1] - 1) * ch];
  const double after = wav.samples[cuts_[1] * ch];
  EXPECT_NEAR(before, tone.samples[(cuts_[1] - 1) * ch] / 32768.0, 1.0 / 32768);
  EXPECT_NEAR(after, half * tone.samples[cuts_[1] * ch] / 32768.0, 2.0 / 32768);
}

TEST_F(engine_test, the_limiter_keeps_a_gain_that_would_clip_below_full_scale) {
  // +12 dB on a sine peaking at 0.9 would reach 3.6 times full scale. The
  // file is float, so the output is too and shows what would clip.
  const auto tone = tamsel::test::sine(44100, 441, 0.9);
  const std::string path = dir_.path() + "/loud.wav";
  tamsel::test::write_float_wav(path, tone);
  const double gain = std::pow(10.0, 12.0 / 20);
  const auto unlimited = play_album({path}, dir_.path() + "/unlimited.wav", {gain}, false);
  ASSERT_TRUE(unlimited.is_float);
  EXPECT_NEAR(tamsel::test::peak(unlimited), 0.9 * gain, 0.01);
  const auto limited = play_album({path}, dir_.path() + "/limited.wav", {gain}, true);
  ASSERT_EQ(limited.frames(), tone.frames());
  EXPECT_LT(tamsel::test::peak(limited), 1.0);
  EXPECT_GT(tamsel::test::peak(limited), 0.9);
}

TEST_F(engine_test, a_broken_file_and_a_failing_output_are_reported_not_hung) {
  const std::string broken = dir_.path() + "/broken.flac";
  write_text(broken, std::string(4096, 'x'));
  {
    list_listener listener({{1, broken}});
    audio_engine engine(&listener);
    std::string err;
    ASSERT_TRUE(engine.start(wav_output(dir_.path() + "/x.wav"), &err)) << err;
    engine.load({1, broken}, 0, false);
    EXPECT_TRUE(listener.wait_for("failed 1", 10s)) << ::testing::PrintToString(listener.events());
    // The engine plays on after a failure.
    engine.load({2, wavs_[0]}, 0, false);
    EXPECT_TRUE(listener.wait_for("end 2", 10s)) << ::testing::PrintToString(listener.events());
  }
  {
    list_listener listener({{1, wavs_[0]}});
    audio_engine engine(&listener);
    std::string err;
    ASSERT_TRUE(engine.start(wav_output(dir_.path() + "/no/such/dir/x.wav"), &err)) << err;
    engine.load({1, wavs_[0]}, 0, false);
    EXPECT_TRUE(listener.wait_for("output failed", 10s))
        << ::testing::PrintToString(listener.events());
    // The next play tries the output again (and fails the same way).
    engine.load({1, wavs_[0]}, 0, false);
    EXPECT_TRUE(listener.wait_for("output failed", 10s));
  }
}

TEST(engine_output_test, an_output_that_is_not_a_sink_description_is_one_line) {
  list_listener listener({});
  for (const char* bad : {"no-such-element-anywhere", "wavenc ! ! filesink", "audiotestsrc"}) {
    audio_engine engine(&listener);
    std::string err;
    EXPECT_FALSE(engine.start(bad, &err)) << bad;
    EXPECT_NE(err.find("AUDIO_OUTPUT"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
}

}  // namespace
