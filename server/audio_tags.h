// Reading an audio file's tags, duration and embedded cover with TagLib.
// The caller opens the file (see safe_open.h) and hands over the descriptor:
// TagLib never opens a path itself, so a file swapped for a FIFO between the
// directory listing and the read cannot block the scanner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

struct audio_tags {
  std::string title, artist, album, album_artist, genre;
  int64_t track = 0, disc = 0, year = 0;
  double duration = 0;  // seconds
  audio_format format = audio_format::mp3;
  bool has_picture = false;  // an embedded image of a type we serve
};

// Reads `fd` (a regular file opened read-only; always closed by this call) as
// the format `guess` promises. Returns false with a short reason when it is
// not a readable audio file of that kind or holds no audio.
bool read_audio_tags(int fd, audio_format guess, audio_tags* tags, std::string* why);

struct embedded_picture {
  std::string content_type;  // image/jpeg, image/png, image/gif, image/webp or image/bmp
  std::string data;
};

// The front cover (else the first picture) embedded in `fd` (always closed).
// Only images whose bytes are a known image type count: the type a tag
// claims is not trusted, as a hostile file could claim text/html.
bool read_embedded_picture(int fd, audio_format format, embedded_picture* picture);

// The image type of `data` by its first bytes, or nullptr.
const char* sniff_image_type(std::string_view data);

}  // namespace tamsel::player
