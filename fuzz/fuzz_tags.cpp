// The scan's tag reader on arbitrary bytes as a file of each audio format
// (the first byte picks the format): it reads the tags or refuses with a
// reason, and never crashes, reads out of bounds or leaks; what it reads
// has a duration.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tamsel::player::audio_format;
  static constexpr audio_format kFormats[] = {audio_format::mp3,    audio_format::aac,
                                              audio_format::vorbis, audio_format::opus,
                                              audio_format::flac,   audio_format::wav};
  if (size < 1) return 0;
  const audio_format format = kFormats[data[0] % std::size(kFormats)];
  const int fd = ::memfd_create("fuzz_tags", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 1; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  tamsel::player::audio_tags tags;
  std::string why;
  const bool read = tamsel::player::read_audio_tags(fd, format, &tags, &why);
  if (!read && why.empty()) {
    std::fprintf(stderr, "fuzz_tags: refused without a reason\n");
    std::abort();
  }
  if (read && !(tags.duration > 0)) {
    std::fprintf(stderr, "fuzz_tags: read with a duration of %f\n", tags.duration);
    std::abort();
  }
  return 0;
}
