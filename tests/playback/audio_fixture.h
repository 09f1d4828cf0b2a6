// Audio made at test time for the playback tests: deterministic signals as
// 16-bit PCM, written as WAV by hand and encoded to other formats with
// gst-launch-1.0, and WAV files read back (also ones whose header was never
// finished) to compare what came out with what went in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamsel::test {

// Interleaved 16-bit samples.
struct pcm16 {
  int channels = 2;
  int rate = 44100;
  std::vector<int16_t> samples;
  size_t frames() const { return samples.size() / static_cast<size_t>(channels); }
};

// White noise from a fixed seed, at `amplitude` (0 to 1) of full scale.
pcm16 noise(size_t frames, double amplitude, uint32_t seed, int channels = 2, int rate = 44100);
// A sine of `hz` at `amplitude`.
pcm16 sine(size_t frames, double hz, double amplitude, int channels = 2, int rate = 44100);
// Frames [from, to) of `pcm`.
pcm16 slice(const pcm16& pcm, size_t from, size_t to);

void write_wav(const std::string& path, const pcm16& pcm);
// The same samples as 32-bit float WAV, which decodes to float: a gain that
// pushes them past full scale shows as values above 1, not as clipping.
void write_float_wav(const std::string& path, const pcm16& pcm);

// A WAV file as read back: its samples as doubles (-1 to 1) and, for
// 16-bit integer data, the data bytes themselves.
struct decoded_wav {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  bool is_float = false;
  std::string data;  // the data chunk's bytes, up to the file's end
  std::vector<double> samples;
  size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};
// False when the file is not RIFF/WAVE with PCM or float data.
bool read_wav(const std::string& path, decoded_wav* out);

// Encodes the WAV file `wav` into `out`, the format from the extension:
// .flac .ogg (Vorbis) .opus, .mp3 (the lame program). Fails the test on error.
void encode(const std::string& wav, const std::string& out);

// The longest run of frames in [from, to) of `wav` whose every channel is
// within `threshold` of zero.
size_t longest_silence(const decoded_wav& wav, size_t from, size_t to, double threshold);

// The largest absolute sample of `wav` in [from, to) (frames).
double peak(const decoded_wav& wav, size_t from = 0, size_t to = SIZE_MAX);

}  // namespace tamsel::test
