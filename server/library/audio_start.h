// A cheap look at the start of a file before TagLib reads it. TagLib 1.13
// searches the whole file for what it does not find at the start (an MPEG
// frame, "fLaC", an Ogg page), about 0.1 s of CPU a megabyte: a preallocated
// download or a disk image with an audio name would hold the scan for
// minutes. A file whose first bytes are not those of its format is no audio
// file to us.
#pragma once

#include <string>

#include "index/audio_format.h"

namespace tamsel::player {

// Whether the first bytes of `fd` (read with pread; the offset is left
// alone) begin a stream of `format`: for MP3, two consecutive MPEG audio
// frame headers within the first 256 KiB after an ID3v2 tag; for FLAC,
// "fLaC" (after an ID3v2 tag, if any); for Ogg, a page; for MP4, a box;
// for WAV, a RIFF WAVE header. False with a short reason otherwise.
bool audio_start_plausible(int fd, audio_format format, std::string* why);

}  // namespace tamsel::player
