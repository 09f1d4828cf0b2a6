#include "library/tags.h"

#include "library/audio_start.h"

#include <sys/stat.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tamsel::player {
namespace {

std::string utf8(const TagLib::String& s) {
  std::string out = s.to8Bit(true);
  // Trim the blanks some taggers pad fields with.
  const size_t begin = out.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = out.find_last_not_of(" \t\r\n");
  return out.substr(begin, end - begin + 1);
}

// "3/12" and "3" both give 3; anything unparsable gives 0.
int64_t leading_number(const std::string& text) {
  int64_t value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9;
       ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string first_property(const TagLib::PropertyMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.isEmpty()) return "";
  return utf8(it->second.front());
}

// A number at the start of a tag ("-6.02 dB", "+1.5", "0.988"), read the
// same in every locale; nothing when there is none or it is out of `range`.
std::optional<double> leading_real(const std::string& text, double low, double high) {
  std::string_view v = text;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end == v.data() || !std::isfinite(value)) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// R128_TRACK_GAIN / R128_ALBUM_GAIN (Opus): a Q7.8 fixed-point gain in dB
// towards -23 LUFS, on the ReplayGain reference, which is 5 dB louder.
std::optional<double> r128_gain(const std::string& text) {
  std::string_view v = text;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end == v.data() || value < -32768 || value > 32767) return std::nullopt;
  return value / 256.0 + 5.0;
}

replaygain_tags read_replaygain(const TagLib::PropertyMap& map, audio_format format) {
  // Gains beyond +-60 dB and peaks beyond 10 times full scale are broken
  // tags, not loudness.
  auto gain = [&](const char* key) { return leading_real(first_property(map, key), -60, 60); };
  auto peak = [&](const char* key) {
    std::optional<double> p = leading_real(first_property(map, key), 0, 10);
    return p && *p > 0 ? p : std::nullopt;
  };
  replaygain_tags rg;
  rg.track_gain = gain("REPLAYGAIN_TRACK_GAIN");
  rg.track_peak = peak("REPLAYGAIN_TRACK_PEAK");
  rg.album_gain = gain("REPLAYGAIN_ALBUM_GAIN");
  rg.album_peak = peak("REPLAYGAIN_ALBUM_PEAK");
  // Opus keeps its gains as R128 tags (and players should prefer them there).
  const std::optional<double> r128_track = r128_gain(first_property(map, "R128_TRACK_GAIN"));
  const std::optional<double> r128_album = r128_gain(first_property(map, "R128_ALBUM_GAIN"));
  if (r128_track && (format == audio_format::opus || !rg.track_gain)) rg.track_gain = r128_track;
  if (r128_album && (format == audio_format::opus || !rg.album_gain)) rg.album_gain = r128_album;
  return rg;
}

// Every value of a tag, each once, in the tag's order: a tag may hold
// several (Vorbis comments and ID3v2.4 natively, MP4 as a list), which
// TagLib's tag() joins into one text.
std::vector<std::string> all_properties(const TagLib::PropertyMap& map, const char* key) {
  std::vector<std::string> values;
  auto it = map.find(key);
  if (it == map.end()) return values;
  for (const TagLib::String& value : it->second) {
    std::string text = utf8(value);
    // The index keeps the values apart with this separator.
    for (char& c : text) {
      if (c == kTagValueSeparator) c = ' ';
    }
    if (!text.empty() && std::find(values.begin(), values.end(), text) == values.end()) {
      values.push_back(std::move(text));
    }
  }
  return values;
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& value : values) {
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

// The descriptor as a TagLib stream: read-only, closed with the stream, and
// bounded. TagLib walks a file for frames or pages it does not find where
// they should be (the last MPEG frame of a stream without a Xing header,
// the last Ogg page), backwards from the end in reads of 1 KiB, and reads a
// tag whole in one read of the size the tag claims. A valid start followed
// by a gigabyte of zeros would cost minutes, and a tag claiming 250 MB that
// much memory. So small reads have a budget of their own, large ones
// another: once either is spent, reads return nothing (the end of the file,
// to TagLib), and the file yields no audio.
//
// It reads with pread at a position of its own, not through TagLib's
// FileStream: that one asks stdio for the file's length on every read
// (a seek to the end, which costs an fstat, and two seeks back): a third of
// a first scan's system calls, and about a sixth of its CPU time.
class bounded_stream final : public TagLib::IOStream {
 public:
  // Enough for any real file: TagLib's scans find what they look for within
  // a few KiB of where they start (an Ogg file's pages cost a few hundred
  // bytes of small reads each), and tags with pictures up to
  // kMaxPictureBytes fit in the large reads' budget.
  static constexpr unsigned long kSmallRead = 4096;
  static constexpr uint64_t kSmallReadBudget = 2 * 1024 * 1024;
  static constexpr uint64_t kLargeReadBudget = 3 * kMaxPictureBytes / 2;

  // Takes `fd` when it can be read (isOpen()); else the caller keeps it.
  explicit bounded_stream(int fd) : fd_(fd) {
    struct stat st {};
    open_ = ::fstat(fd, &st) == 0;
    length_ = open_ ? static_cast<long>(st.st_size) : 0;
  }
  ~bounded_stream() override {
    if (open_) ::close(fd_);
  }
  bounded_stream(const bounded_stream&) = delete;
  bounded_stream& operator=(const bounded_stream&) = delete;

  bool spent() const { return spent_; }

  TagLib::FileName name() const override { return ""; }
  TagLib::ByteVector readBlock(unsigned long length) override {
    if (spent_ || !open_) return {};
    uint64_t& used = length <= kSmallRead ? small_used_ : large_used_;
    const uint64_t budget = length <= kSmallRead ? kSmallReadBudget : kLargeReadBudget;
    if (used + length > budget) {
      spent_ = true;
      return {};
    }
    // TagLib allocates what it is asked for before reading: never more than
    // the file holds from here.
    const long left = length_ - position_;
    if (left <= 0) return {};
    if (length > static_cast<unsigned long>(left)) length = static_cast<unsigned long>(left);
    used += length;
    if (length <= kSmallRead) return small_read(length);
    TagLib::ByteVector block(static_cast<unsigned int>(length), 0);
    const size_t got = read_at(block.data(), length, position_);
    position_ += static_cast<long>(got);
    if (got < length) block.resize(static_cast<unsigned int>(got));
    return block;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return open_; }
  void seek(long offset, Position p) override {
    const long to = p == Beginning ? offset : p == Current ? position_ + offset : length_ + offset;
    // As fseek: a place before the start is refused and the position kept.
    if (to >= 0) position_ = to;
  }
  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long) override {}

 private:
  // TagLib reads a file in many small pieces (an Ogg page's header, then its
  // segment table, frame headers one by one): those are served from a
  // window of the file read at once, as stdio's buffer did.
  static constexpr size_t kWindow = 16 * 1024;

  TagLib::ByteVector small_read(unsigned long length) {
    if (position_ < window_start_ ||
        position_ + static_cast<long>(length) > window_start_ + static_cast<long>(window_size_)) {
      // Walking backwards (a search from the end), the window ends where
      // this read does, so the next reads before it are in it too.
      const bool backwards = position_ < window_start_;
      window_start_ =
          backwards
              ? std::max(0L, position_ + static_cast<long>(length) - static_cast<long>(kWindow))
              : position_;
      window_size_ = read_at(window_, kWindow, window_start_);
    }
    const size_t offset = static_cast<size_t>(position_ - window_start_);
    const size_t got = std::min<size_t>(length, window_size_ - std::min(offset, window_size_));
    position_ += static_cast<long>(got);
    return TagLib::ByteVector(window_ + offset, static_cast<unsigned int>(got));
  }

  // Up to `length` bytes at `offset`: fewer at the end of the file, on an
  // error, or when the file shrank meanwhile.
  size_t read_at(char* out, size_t length, long offset) const {
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, out + got, length - got, offset + static_cast<long>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  int fd_;
  char window_[kWindow];
  long window_start_ = 0;
  size_t window_size_ = 0;
  bool open_ = false;
  long length_ = 0;  // taken once: the file is read, not written
  long position_ = 0;
  uint64_t small_used_ = 0, large_used_ = 0;
  bool spent_ = false;
};

bool id3v2_has_picture(TagLib::ID3v2::Tag* tag, embedded_picture* out);

bool pick_id3v2(TagLib::ID3v2::Tag* tag, embedded_picture* out) {
  if (tag == nullptr) return false;
  return id3v2_has_picture(tag, out);
}

// Whether `data` is a picture we serve: a known image type, no larger than
// kMaxPictureBytes.
const char* servable_type(const TagLib::ByteVector& data) {
  if (data.size() > kMaxPictureBytes) return nullptr;
  return sniff_image_type(std::string_view(data.data(), data.size()));
}

bool take_picture(const TagLib::ByteVector& data, embedded_picture* out) {
  const char* type = servable_type(data);
  if (type == nullptr) return false;
  if (out != nullptr) {
    out->content_type = type;
    out->data.assign(data.data(), data.size());
  }
  return true;
}

bool id3v2_has_picture(TagLib::ID3v2::Tag* tag, embedded_picture* out) {
  const TagLib::ID3v2::FrameList& frames = tag->frameList("APIC");
  const TagLib::ID3v2::AttachedPictureFrame* chosen = nullptr;
  for (auto* frame : frames) {
    auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (picture == nullptr || servable_type(picture->picture()) == nullptr) continue;
    if (chosen == nullptr || picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) {
      chosen = picture;
      if (picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) break;
    }
  }
  return chosen != nullptr && take_picture(chosen->picture(), out);
}

bool pick_flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures,
                        embedded_picture* out) {
  const TagLib::FLAC::Picture* chosen = nullptr;
  for (auto* picture : pictures) {
    if (servable_type(picture->data()) == nullptr) continue;
    if (chosen == nullptr || picture->type() == TagLib::FLAC::Picture::FrontCover) {
      chosen = picture;
      if (picture->type() == TagLib::FLAC::Picture::FrontCover) break;
    }
  }
  return chosen != nullptr && take_picture(chosen->data(), out);
}

bool pick_mp4(TagLib::MP4::Tag* tag, embedded_picture* out) {
  if (tag == nullptr || !tag->contains("covr")) return false;
  for (const auto& art : tag->item("covr").toCoverArtList()) {
    if (take_picture(art.data(), out)) return true;
  }
  return false;
}

// Finds the picture of an opened file; `out` may be null to ask "is there one".
bool find_picture(TagLib::File* file, audio_format format, embedded_picture* out) {
  switch (format) {
    case audio_format::mp3:
      return pick_id3v2(static_cast<TagLib::MPEG::File*>(file)->ID3v2Tag(), out);
    case audio_format::wav:
      return pick_id3v2(static_cast<TagLib::RIFF::WAV::File*>(file)->ID3v2Tag(), out);
    case audio_format::aac:
      return pick_mp4(static_cast<TagLib::MP4::File*>(file)->tag(), out);
    case audio_format::flac: {
      auto* flac = static_cast<TagLib::FLAC::File*>(file);
      if (pick_flac_pictures(flac->pictureList(), out)) return true;
      if (flac->hasXiphComment() && pick_flac_pictures(flac->xiphComment()->pictureList(), out)) {
        return true;
      }
      return flac->hasID3v2Tag() && pick_id3v2(flac->ID3v2Tag(), out);
    }
    case audio_format::vorbis: {
      auto* tag = static_cast<TagLib::Ogg::Vorbis::File*>(file)->tag();
      return tag != nullptr && pick_flac_pictures(tag->pictureList(), out);
    }
    case audio_format::opus: {
      auto* tag = static_cast<TagLib::Ogg::Opus::File*>(file)->tag();
      return tag != nullptr && pick_flac_pictures(tag->pictureList(), out);
    }
  }
  return false;
}

// Opens the stream as `format`; for Ogg, Vorbis and then Opus. `*format` is
// set to what the file turned out to be.
std::unique_ptr<TagLib::File> open_file(TagLib::IOStream* stream, audio_format* format,
                                        bool read_properties) {
  const auto style = TagLib::AudioProperties::Average;
  std::unique_ptr<TagLib::File> file;
  switch (*format) {
    case audio_format::mp3:
      file = std::make_unique<TagLib::MPEG::File>(stream, TagLib::ID3v2::FrameFactory::instance(),
                                                  read_properties, style);
      break;
    case audio_format::aac:
      file = std::make_unique<TagLib::MP4::File>(stream, read_properties, style);
      break;
    case audio_format::flac:
      file = std::make_unique<TagLib::FLAC::File>(stream, TagLib::ID3v2::FrameFactory::instance(),
                                                  read_properties, style);
      break;
    case audio_format::wav:
      file = std::make_unique<TagLib::RIFF::WAV::File>(stream, read_properties, style);
      break;
    case audio_format::vorbis:
    case audio_format::opus:
      if (*format == audio_format::vorbis || TagLib::Ogg::Vorbis::File::isSupported(stream)) {
        stream->seek(0);
        if (TagLib::Ogg::Vorbis::File::isSupported(stream)) {
          stream->seek(0);
          *format = audio_format::vorbis;
          file = std::make_unique<TagLib::Ogg::Vorbis::File>(stream, read_properties, style);
          break;
        }
      }
      stream->seek(0);
      *format = audio_format::opus;
      file = std::make_unique<TagLib::Ogg::Opus::File>(stream, read_properties, style);
      break;
  }
  if (file == nullptr || !file->isValid()) return nullptr;
  return file;
}

}  // namespace

const char* sniff_image_type(std::string_view data) {
  auto starts = [&](std::string_view magic) { return data.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (data.size() >= 12 && starts("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM") && data.size() > 14) return "image/bmp";
  return nullptr;
}

bool read_audio_tags(int fd, audio_format guess, audio_tags* tags, std::string* why) {
  if (!audio_start_plausible(fd, guess, why)) {
    ::close(fd);
    return false;
  }
  bounded_stream stream(fd);
  if (!stream.isOpen()) {
    ::close(fd);  // fstat failed, so the stream does not own it
    *why = "cannot read";
    return false;
  }
  audio_format format = guess;
  std::unique_ptr<TagLib::File> file = open_file(&stream, &format, true);
  if (file == nullptr) {
    *why = stream.spent() ? "no audio found in the part read"
                          : std::string("not a readable ") + format_name(guess) + " file";
    return false;
  }
  const TagLib::AudioProperties* properties = file->audioProperties();
  if (properties == nullptr || properties->lengthInMilliseconds() <= 0) {
    *why = stream.spent() ? "no audio found in the part read" : "no audio in it";
    return false;
  }
  audio_tags out;
  out.format = format;
  out.duration = properties->lengthInMilliseconds() / 1000.0;
  if (const TagLib::Tag* tag = file->tag()) {
    out.title = utf8(tag->title());
    out.artist = utf8(tag->artist());
    out.album = utf8(tag->album());
    out.genre = utf8(tag->genre());
    out.year = tag->year();
    out.track = tag->track();
  }
  const TagLib::PropertyMap properties_map = file->properties();
  out.genres = all_properties(properties_map, "GENRE");
  if (!out.genres.empty()) {
    out.genre = joined(out.genres);
  } else if (!out.genre.empty()) {
    out.genres = {out.genre};
  }
  if (const auto artists = all_properties(properties_map, "ARTIST"); artists.size() > 1) {
    out.artist = joined(artists);
  }
  out.album_artist = first_property(properties_map, "ALBUMARTIST");
  out.disc = leading_number(first_property(properties_map, "DISCNUMBER"));
  if (out.year < 0 || out.year > 9999) out.year = 0;
  if (out.track < 0 || out.track > 99999) out.track = 0;
  out.has_picture = find_picture(file.get(), format, nullptr);
  out.replaygain = read_replaygain(properties_map, format);
  *tags = std::move(out);
  return true;
}

bool with_tag_file(int fd, audio_format format,
                   const std::function<void(TagLib::File& file, audio_format format)>& use) {
  bounded_stream stream(fd);
  if (!stream.isOpen()) {
    ::close(fd);
    return false;
  }
  std::unique_ptr<TagLib::File> file = open_file(&stream, &format, false);
  if (file == nullptr) return false;
  use(*file, format);
  return true;
}

bool read_embedded_picture(int fd, audio_format format, embedded_picture* picture) {
  bounded_stream stream(fd);
  if (!stream.isOpen()) {
    ::close(fd);
    return false;
  }
  std::unique_ptr<TagLib::File> file = open_file(&stream, &format, false);
  return file != nullptr && find_picture(file.get(), format, picture);
}

}  // namespace tamsel::player
