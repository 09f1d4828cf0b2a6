#include "library/audio_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tamsel::player {
namespace {

// How far past an ID3v2 tag the first MPEG frame may start (encoders and
// taggers leave some padding or junk there).
constexpr size_t kMpegSearchWindow = 256 * 1024;

// The first look reads this much; more (up to the window) only when what
// is looked for is not in it, so a real file costs one small read.
constexpr size_t kFirstLook = 8 * 1024;

// Reads up to `size` bytes at `offset`; fewer at the end of the file.
std::string read_at(int fd, int64_t offset, size_t size, int64_t file_size) {
  if (offset >= file_size) return {};
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), file_size - offset));
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, out.data() + done, size - done, offset + static_cast<int64_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

uint8_t byte_at(std::string_view data, size_t i) {
  return static_cast<uint8_t>(data[i]);
}

// The length of an ID3v2 tag at the start of `head` (header, body and
// footer), or 0 when there is none.
int64_t id3v2_length(std::string_view head) {
  if (head.size() < 10 || head.substr(0, 3) != "ID3") return 0;
  int64_t size = 0;
  for (size_t i = 6; i < 10; ++i) {
    if (byte_at(head, i) & 0x80) return 0;  // not a synchsafe integer: no tag
    size = (size << 7) | byte_at(head, i);
  }
  const bool footer = (byte_at(head, 5) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

// The length of the MPEG audio frame whose header starts `data` at `i`, or 0
// when there is no valid header there.
size_t mpeg_frame_length(std::string_view data, size_t i) {
  if (i + 4 > data.size()) return 0;
  const uint8_t b1 = byte_at(data, i + 1), b2 = byte_at(data, i + 2);
  if (byte_at(data, i) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  const int version = (b1 >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layer = (b1 >> 1) & 3;    // 1: III, 2: II, 3: I, 0: reserved
  const int bitrate_index = b2 >> 4, rate_index = (b2 >> 2) & 3, padding = (b2 >> 1) & 1;
  if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return 0;
  }
  static constexpr int kBitrates[2][3][15] = {
      // MPEG 1: layer I, II, III
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      // MPEG 2 and 2.5: layer I, II, III
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const int layer_index = 3 - layer;  // 0: I, 1: II, 2: III
  const int bitrate = kBitrates[mpeg1 ? 0 : 1][layer_index][bitrate_index] * 1000;
  const int rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  if (layer_index == 0) return static_cast<size_t>((12 * bitrate / rate + padding) * 4);
  const int factor = layer_index == 2 && !mpeg1 ? 72 : 144;
  return static_cast<size_t>(factor * bitrate / rate + padding);
}

// Two frames in a row with the same version, layer and sample rate: a
// stray 0xFF byte pair in a picture or in random data rarely passes.
bool has_mpeg_frames(std::string_view data, bool file_ends_in_window) {
  for (size_t i = 0; i + 4 <= data.size(); ++i) {
    if (byte_at(data, i) != 0xFF) continue;
    const size_t length = mpeg_frame_length(data, i);
    if (length == 0) continue;
    const size_t next = i + length;
    if (next == data.size() && file_ends_in_window) return true;  // a single frame
    if (mpeg_frame_length(data, next) == 0) continue;
    const auto stable = [&](size_t at) {
      return (byte_at(data, at + 1) & 0xFE) | ((byte_at(data, at + 2) & 0x0C) << 8);
    };
    if (stable(i) == stable(next)) return true;
  }
  return false;
}

// Whether the first frame of `window` carries a VBR header (Xing, Info or
// VBRI): then TagLib takes the length from it instead of looking for the
// last frame.
bool has_vbr_header(std::string_view window) {
  for (size_t i = 0; i + 4 <= window.size(); ++i) {
    const size_t length = mpeg_frame_length(window, i);
    if (length == 0) continue;
    const std::string_view frame = window.substr(i, std::min<size_t>(length, 64));
    return frame.find("Xing") != std::string_view::npos ||
           frame.find("Info") != std::string_view::npos ||
           frame.find("VBRI") != std::string_view::npos;
  }
  return false;
}

uint32_t little_endian_32(std::string_view data, size_t at) {
  return static_cast<uint32_t>(byte_at(data, at)) |
         static_cast<uint32_t>(byte_at(data, at + 1)) << 8 |
         static_cast<uint32_t>(byte_at(data, at + 2)) << 16 |
         static_cast<uint32_t>(byte_at(data, at + 3)) << 24;
}

// Where the MPEG stream of a file of `size` bytes ends, as TagLib sees it:
// before an APE tag and an ID3v1 tag at its end.
int64_t mpeg_stream_end(int fd, int64_t size) {
  int64_t end = size;
  if (end >= 128 && read_at(fd, end - 128, 3, size) == "TAG") end -= 128;
  if (end >= 32) {
    const std::string footer = read_at(fd, end - 32, 32, size);
    if (footer.size() == 32 && footer.compare(0, 8, "APETAGEX") == 0) {
      const int64_t tag = little_endian_32(footer, 12);
      const bool header = (little_endian_32(footer, 20) & 0x80000000u) != 0;
      end = std::max<int64_t>(0, end - tag - (header ? 32 : 0));
    }
  }
  return end;
}

// Whether a frame header lies near the end of the stream. Without a VBR
// header TagLib 1.13 looks for the last frame backwards from the end, in
// steps of 1 KiB, through however much of the file holds none.
bool has_mpeg_frame_near_end(int fd, int64_t stream_end) {
  for (const size_t window : {kFirstLook, kMpegSearchWindow}) {
    const int64_t start = std::max<int64_t>(0, stream_end - static_cast<int64_t>(window));
    const std::string tail =
        read_at(fd, start, static_cast<size_t>(stream_end - start), stream_end);
    for (size_t i = tail.size(); i-- > 0;) {
      if (byte_at(tail, i) == 0xFF && mpeg_frame_length(tail, i) != 0) return true;
    }
    if (start == 0) break;
  }
  return false;
}

bool is_mp4_box(std::string_view head) {
  if (head.size() < 8) return false;
  static constexpr std::array<std::string_view, 6> kTopLevel = {"ftyp", "moov", "mdat",
                                                                "free", "skip", "wide"};
  const std::string_view type = head.substr(4, 4);
  for (std::string_view known : kTopLevel) {
    if (type == known) return true;
  }
  return false;
}

}  // namespace

bool audio_start_plausible(int fd, audio_format format, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = "cannot read";
    return false;
  }
  const int64_t size = st.st_size;
  const std::string head = read_at(fd, 0, 64, size);
  bool plausible = false;
  switch (format) {
    case audio_format::mp3: {
      const int64_t start = id3v2_length(head);
      std::string window;
      for (const size_t length : {kFirstLook, kMpegSearchWindow}) {
        window = read_at(fd, start, length, size);
        plausible = has_mpeg_frames(window, start + static_cast<int64_t>(window.size()) == size);
        if (plausible || window.size() < length) break;
      }
      if (plausible && !has_vbr_header(window)) {
        plausible = has_mpeg_frame_near_end(fd, mpeg_stream_end(fd, size));
        if (!plausible) {
          *why = "no MPEG audio frame near its end";
          return false;
        }
      }
      break;
    }
    case audio_format::flac: {
      const int64_t start = id3v2_length(head);
      plausible = read_at(fd, start, 4, size) == "fLaC";
      break;
    }
    case audio_format::vorbis:
    case audio_format::opus:
      plausible = head.substr(0, 4) == "OggS";
      break;
    case audio_format::aac:
      plausible = is_mp4_box(head);
      break;
    case audio_format::wav:
      plausible = head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE";
      break;
  }
  if (!plausible) {
    *why = head.empty() ? "an empty file"
                        : std::string("does not begin as a ") + format_name(format) + " file does";
  }
  return plausible;
}

}  // namespace tamsel::player
