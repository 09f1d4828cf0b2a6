// Reading an audio file's tags, duration and embedded cover with TagLib.
// The caller opens the file (see library/safe_open.h) and hands over the descriptor:
// TagLib never opens a path itself, so a file swapped for a FIFO between the
// directory listing and the read cannot block the scanner.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "index/audio_format.h"

namespace TagLib {
class File;
}

namespace tamsel::player {

// Reads `fd` (a regular file opened read-only; always closed by this call) as
// the format `guess` promises. Returns false with a short reason when it is
// not a readable audio file of that kind or holds no audio.
bool read_audio_tags(int fd, audio_format guess, audio_tags* tags, std::string* why);

// Larger pictures in a tag are passed over: reading one costs its size in
// memory.
constexpr size_t kMaxPictureBytes = 32 * 1024 * 1024;

struct embedded_picture {
  std::string content_type;  // image/jpeg, image/png, image/gif, image/webp or image/bmp
  std::string data;
};

// The front cover (else the first picture) embedded in `fd` (always closed).
// Only images whose bytes are a known image type count: the type a tag
// claims is not trusted, as a hostile file could claim text/html.
bool read_embedded_picture(int fd, audio_format format, embedded_picture* picture);

// Opens `fd` (always closed) with TagLib as `format`, reading the tags only
// and as boundedly as the scan does, and hands the file to `use` (for
// readers of other tags, such as lyrics). False when TagLib finds no such
// file in it.
bool with_tag_file(int fd, audio_format format,
                   const std::function<void(TagLib::File& file, audio_format format)>& use);

// The image type of `data` by its first bytes, or nullptr.
const char* sniff_image_type(std::string_view data);

}  // namespace tamsel::player
