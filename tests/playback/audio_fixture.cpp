/*
 * Builds test audio and reads it back for the playback tests: noise and sine make interleaved
 * 16-bit PCM, slice cuts it by frame, write_wav and write_float_wav store it as little-endian RIFF
 * WAVE files, encode turns such a file into FLAC, Ogg Vorbis, Opus or MP3 with external programs,
 * and read_wav decodes a WAV into samples scaled to about [-1, 1] that longest_silence and peak
 * then measure. Positions given to slice, longest_silence and peak count frames, each frame being
 * one sample per channel.
 */
#include "audio_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command.h"

namespace fs = std::filesystem;

namespace tamsel::test {
namespace {

// Writes v least significant byte first, as every RIFF field is stored; 0x00000024 becomes the
// bytes 24 00 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Reads four little-endian bytes from at onward by walking them from the highest address down, so
// 01 00 00 00 gives 1; the caller must ensure at + 4 <= s.size().
uint32_t get_u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t get_u16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

// Same seed, same samples: the state advances by a multiply-add that wraps modulo 2^32, and every
// sample, in every channel, gets its own draw.
pcm16 noise(size_t frames, double amplitude, uint32_t seed, int channels, int rate) {
  pcm16 pcm;
  pcm.channels = channels;
  pcm.rate = rate;
  pcm.samples.resize(frames * static_cast<size_t>(channels));
  uint32_t state = seed;
  for (int16_t& s : pcm.samples) {
    state = state * 1664525u + 1013904223u;  // a plain LCG: the same noise every run
    // The top 24 bits of the state scaled into [0, 1) and then into [-1, 1): state 0 gives -1,
    // state 0xFFFFFFFF gives about 0.99999988.
    const double unit = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2 - 1;
    s = static_cast<int16_t>(std::lround(unit * amplitude * 32767));
  }
  return pcm;
}

pcm16 sine(size_t frames, double hz, double amplitude, int channels, int rate) {
  pcm16 pcm;
  pcm.channels = channels;
  pcm.rate = rate;
  pcm.samples.resize(frames * static_cast<size_t>(channels));
  for (size_t f = 0; f < frames; ++f) {
    // One value per frame is copied to every channel, so the channels are identical; amplitude 1
    // peaks at 32767.
    const double v = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(f) / rate);
    for (int c = 0; c < channels; ++c) {
      pcm.samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::lround(v * 32767));
    }
  }
  return pcm;
}

// Keeps the channel count and rate and replaces the samples with frames [from, to); from <= to <=
// frame count is required, as the iterators are not checked.
pcm16 slice(const pcm16& pcm, size_t from, size_t to) {
  pcm16 part = pcm;
  const auto ch = static_cast<size_t>(pcm.channels);
  part.samples.assign(pcm.samples.begin() + static_cast<ptrdiff_t>(from * ch),
                      pcm.samples.begin() + static_cast<ptrdiff_t>(to * ch));
  return part;
}

namespace {

// A 44-byte header then the data: 1000 stereo frames as PCM give 4000 data bytes, a RIFF size of
// 4036, a block align of 4 and a byte rate of rate * 4.
std::string wav_file(const pcm16& pcm, bool as_float) {
  const uint16_t width = as_float ? 4 : 2;
  const auto data_size = static_cast<uint32_t>(pcm.samples.size() * width);
  std::string out = "RIFF";
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, as_float ? 3 : 1);  // IEEE float or PCM
  put_u16(out, static_cast<uint16_t>(pcm.channels));
  put_u32(out, static_cast<uint32_t>(pcm.rate));
  put_u32(out, static_cast<uint32_t>(pcm.rate * pcm.channels * width));
  put_u16(out, static_cast<uint16_t>(pcm.channels * width));
  put_u16(out, static_cast<uint16_t>(width * 8));
  out += "data";
  put_u32(out, data_size);
  for (int16_t s : pcm.samples) {
    if (as_float) {
      // Dividing by 32768 maps -32768 to exactly -1.0, the same scale read_wav uses for 16-bit
      // data.
      const float f = static_cast<float>(s) / 32768.0f;
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put_u32(out, bits);
    } else {
      put_u16(out, static_cast<uint16_t>(s));
    }
  }
  return out;
}

}  // namespace

void write_wav(const std::string& path, const pcm16& pcm) {
  std::ofstream(path, std::ios::binary) << wav_file(pcm, false);
}

void write_float_wav(const std::string& path, const pcm16& pcm) {
  std::ofstream(path, std::ios::binary) << wav_file(pcm, true);
}

// Walks the chunks after the 12-byte RIFF header until the data chunk, taking the format from the
// fmt chunk and the samples from data; a missing or unreadable file yields an empty string and
// false.
bool read_wav(const std::string& path, decoded_wav* out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string s = buffer.str();
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return false;
  size_t at = 12;
  int format = 0;
  while (at + 8 <= s.size()) {
    const std::string id = s.substr(at, 4);
    const uint32_t size = get_u32(s, at + 4);
    at += 8;
    if (id == "fmt ") {
      format = get_u16(s, at);
      out->channels = get_u16(s, at + 2);
      out->rate = static_cast<int>(get_u32(s, at + 4));
      out->bits = get_u16(s, at + 14);
      // For the extensible format the real format code is the first two bytes of the sub-format
      // field, 24 bytes into the chunk.
      if (format == 0xfffe && size >= 40) format = get_u16(s, at + 24);  // extensible
    } else if (id == "data") {
      // A header that was never finished says 0 (or a placeholder): the
      // data runs to the end of the file.
      const size_t left = s.size() - at;
      const size_t n = size == 0 || size > left ? left : size;
      out->data = s.substr(at, n);
      break;
    }
    // Chunks are padded to an even length, so a 17-byte chunk takes 18 bytes before the next one
    // starts.
    at += size + (size & 1);
  }
  // Only PCM (1) and IEEE float (3) are accepted, and a channel count of 0 also fails.
  if (out->channels == 0 || (format != 1 && format != 3)) return false;
  out->is_float = format == 3;
  const size_t width = static_cast<size_t>(out->bits) / 8;
  if (width == 0) return false;
  // A partial sample left at the end of the data is dropped.
  const size_t count = out->data.size() / width;
  out->samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const char* p = out->data.data() + i * width;
    if (out->is_float && width == 4) {
      float f;
      std::memcpy(&f, p, 4);
      out->samples[i] = f;
    } else if (out->is_float && width == 8) {
      // 64-bit float samples are copied unscaled, as they already hold values in [-1, 1].
      std::memcpy(&out->samples[i], p, 8);
    } else if (width == 2) {
      int16_t v;
      std::memcpy(&v, p, 2);
      out->samples[i] = v / 32768.0;
    } else if (width == 4) {
      int32_t v;
      std::memcpy(&v, p, 4);
      out->samples[i] = v / 2147483648.0;
    } else {
      return false;
    }
  }
  return true;
}

// The encoder is picked by the output's extension; every path except MP3 runs one GStreamer
// pipeline that parses the WAV, encodes it and writes it to out.
void encode(const std::string& wav, const std::string& out) {
  const std::string ext = fs::path(out).extension();
  std::vector<std::string> encoder;
  if (ext == ".flac") {
    encoder = {"flacenc"};
  } else if (ext == ".ogg") {
    encoder = {"audioconvert", "!", "vorbisenc", "!", "oggmux"};
  } else if (ext == ".opus") {
    encoder = {"audioconvert", "!", "audioresample", "!", "opusenc", "!", "oggmux"};
  } else if (ext == ".mp3") {
    // The LAME program, not GStreamer's encoder: it writes the LAME tag with
    // the encoder's delay and padding, as nearly every MP3 in a library has.
    const command_result r =
        run_command({"lame", "--quiet", "-b", "192", wav, out}, {}, "", std::chrono::seconds(60));
    // A gtest ASSERT in a void function marks the test failed and returns from encode only; the
    // caller keeps running.
    ASSERT_EQ(r.status, 0) << "lame failed for " << out << ": " << r.output;
    return;
  } else {
    FAIL() << "no encoder for " << out;
  }
  std::vector<std::string> argv = {"gst-launch-1.0", "-q", "filesrc", "location=" + wav, "!",
                                   "wavparse",       "!"};
  argv.insert(argv.end(), encoder.begin(), encoder.end());
  argv.insert(argv.end(), {"!", "filesink", "location=" + out});
  const command_result r = run_command(argv, {}, "", std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << "gst-launch-1.0 failed for " << out << ": " << r.output;
}

size_t longest_silence(const decoded_wav& wav, size_t from, size_t to, double threshold) {
  to = std::min(to, wav.frames());
  size_t run = 0, longest = 0;
  const auto ch = static_cast<size_t>(wav.channels);
  for (size_t f = from; f < to; ++f) {
    bool silent = true;
    for (size_t c = 0; c < ch; ++c)
      silent = silent && std::fabs(wav.samples[f * ch + c]) <= threshold;
    run = silent ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The largest magnitude over all channels of frames [from, to), with to clamped to the frame
// count; an empty range gives 0.
double peak(const decoded_wav& wav, size_t from, size_t to) {
  to = std::min(to, wav.frames());
  double p = 0;
  const auto ch = static_cast<size_t>(wav.channels);
  for (size_t i = from * ch; i < to * ch; ++i) p = std::max(p, std::fabs(wav.samples[i]));
  return p;
}

}  // namespace tamsel::test
