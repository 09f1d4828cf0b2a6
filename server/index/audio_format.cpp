/*
 * Maps file extensions to formats, and formats to their API names and Content-Types.
 * format_from_api_name inverts format_name by trying every format in turn, so the two always
 * agree.
 */
#include "index/audio_format.h"

#include <cctype>

namespace tamsel::player {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<audio_format> format_from_name(std::string_view file_name) {
  // The last dot decides, so "live.2001.Mp3" lowers to "mp3" and gives mp3. A name with no dot, or
  // whose only dot leads it (".flac"), gives nothing.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string ext = lower(file_name.substr(dot + 1));
  if (ext == "mp3") return audio_format::mp3;
  if (ext == "m4a" || ext == "mp4" || ext == "m4b") return audio_format::aac;
  if (ext == "ogg" || ext == "oga") return audio_format::vorbis;
  if (ext == "opus") return audio_format::opus;
  if (ext == "flac") return audio_format::flac;
  if (ext == "wav") return audio_format::wav;
  return std::nullopt;
}

const char* format_name(audio_format format) {
  switch (format) {
    case audio_format::mp3:
      return "mp3";
    case audio_format::aac:
      return "aac";
    case audio_format::vorbis:
      return "vorbis";
    case audio_format::opus:
      return "opus";
    case audio_format::flac:
      return "flac";
    case audio_format::wav:
      return "wav";
  }
  // Reached only for a value outside the enumerators.
  return "mp3";
}

std::optional<audio_format> format_from_api_name(std::string_view name) {
  for (auto f : {audio_format::mp3, audio_format::aac, audio_format::vorbis, audio_format::opus,
                 audio_format::flac, audio_format::wav}) {
    if (name == format_name(f)) return f;
  }
  return std::nullopt;
}

const char* format_content_type(audio_format format) {
  switch (format) {
    case audio_format::mp3:
      return "audio/mpeg";
    case audio_format::aac:
      return "audio/mp4";
    // Vorbis and Opus are both served as Ogg, hence one type for the two.
    case audio_format::vorbis:
    case audio_format::opus:
      return "audio/ogg";
    case audio_format::flac:
      return "audio/flac";
    case audio_format::wav:
      return "audio/wav";
  }
  return "application/octet-stream";
}

}  // namespace tamsel::player
