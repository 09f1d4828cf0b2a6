// The audio formats the player knows, and what the index keeps of an audio
// file's tags: the record the tag reader (library/tags.h) fills and the
// index stores and gives back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::player {

enum class audio_format { mp3, aac, vorbis, opus, flac, wav };

// The format a file name's extension promises (case-insensitive): .mp3, .m4a,
// .mp4, .m4b, .ogg, .oga, .opus, .flac, .wav; nothing for other names. An
// .ogg file may turn out to hold Opus: read_audio_tags says what it holds.
std::optional<audio_format> format_from_name(std::string_view file_name);

// The API's name of a format ("mp3", "aac", "vorbis", "opus", "flac", "wav").
const char* format_name(audio_format format);
std::optional<audio_format> format_from_api_name(std::string_view name);
// The Content-Type the audio is served with.
const char* format_content_type(audio_format format);

// ReplayGain as a file's tags give it: gains in dB on the ReplayGain
// reference (89 dB SPL, about -18 LUFS; an Opus file's R128 gains are
// converted to it), peaks as a fraction of full scale.
struct replaygain_tags {
  std::optional<double> track_gain, track_peak, album_gain, album_peak;
};

// What separates the values of a tag of several values where the index
// keeps them in one column (a control character: no tag shows one).
constexpr char kTagValueSeparator = '\x1f';

struct audio_tags {
  // `genre` and `artist` show every value of a tag that has several,
  // joined with ", "; `genres` holds them apart (a track is in each).
  std::string title, artist, album, album_artist, genre;
  std::vector<std::string> genres;
  int64_t track = 0, disc = 0, year = 0;
  double duration = 0;  // seconds
  audio_format format = audio_format::mp3;
  bool has_picture = false;  // an embedded image of a type we serve
  replaygain_tags replaygain;
};

}  // namespace tamsel::player
