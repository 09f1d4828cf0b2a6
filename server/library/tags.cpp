#include "library/tags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <cctype>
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

// The descriptor as a TagLib stream: read-only, closed with the stream.
struct fd_stream {
  explicit fd_stream(int fd) : stream(fd, true) {}
  TagLib::FileStream stream;
};

bool id3v2_has_picture(TagLib::ID3v2::Tag* tag, embedded_picture* out);

bool pick_id3v2(TagLib::ID3v2::Tag* tag, embedded_picture* out) {
  if (tag == nullptr) return false;
  return id3v2_has_picture(tag, out);
}

bool take_picture(const TagLib::ByteVector& data, embedded_picture* out) {
  const char* type = sniff_image_type(std::string_view(data.data(), data.size()));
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
    if (picture == nullptr ||
        sniff_image_type(std::string_view(picture->picture().data(), picture->picture().size())) ==
            nullptr) {
      continue;
    }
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
    if (sniff_image_type(std::string_view(picture->data().data(), picture->data().size())) ==
        nullptr) {
      continue;
    }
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
  fd_stream holder(fd);
  if (!holder.stream.isOpen()) {
    ::close(fd);  // fdopen failed, so the stream does not own it
    *why = "cannot read";
    return false;
  }
  audio_format format = guess;
  std::unique_ptr<TagLib::File> file = open_file(&holder.stream, &format, true);
  if (file == nullptr) {
    *why = std::string("not a readable ") + format_name(guess) + " file";
    return false;
  }
  const TagLib::AudioProperties* properties = file->audioProperties();
  if (properties == nullptr || properties->lengthInMilliseconds() <= 0) {
    *why = "no audio in it";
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
  out.album_artist = first_property(properties_map, "ALBUMARTIST");
  out.disc = leading_number(first_property(properties_map, "DISCNUMBER"));
  if (out.year < 0 || out.year > 9999) out.year = 0;
  if (out.track < 0 || out.track > 99999) out.track = 0;
  out.has_picture = find_picture(file.get(), format, nullptr);
  *tags = std::move(out);
  return true;
}

bool read_embedded_picture(int fd, audio_format format, embedded_picture* picture) {
  fd_stream holder(fd);
  if (!holder.stream.isOpen()) {
    ::close(fd);
    return false;
  }
  std::unique_ptr<TagLib::File> file = open_file(&holder.stream, &format, false);
  return file != nullptr && find_picture(file.get(), format, picture);
}

}  // namespace tamsel::player
