#include "library/lyrics.h"

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "library/safe_open.h"
#include "library/tags.h"

namespace tamsel::player {
namespace {

// A stamp's minutes: a few hours of song at most.
constexpr int kMaxMinutes = 6000;
// A line longer than this is no lyrics line (a binary file named .lrc).
constexpr size_t kMaxLineBytes = 4096;

// Reads a whole number from the front of `text`; false when none is there.
bool take_number(std::string_view* text, long long max, long long* out, size_t* digits = nullptr) {
  const char* end = text->data() + text->size();
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr == text->data() || value < 0 || value > max) return false;
  *out = value;
  if (digits != nullptr) *digits = static_cast<size_t>(ptr - text->data());
  text->remove_prefix(static_cast<size_t>(ptr - text->data()));
  return true;
}

// "mm:ss", "mm:ss.x", "mm:ss.xx", "mm:ss.xxx" (or ':' before the fraction,
// as some writers do): seconds, nullopt when it is not one.
std::optional<double> parse_stamp(std::string_view text) {
  long long minutes = 0, seconds = 0;
  if (!take_number(&text, kMaxMinutes, &minutes) || text.empty() || text[0] != ':') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  size_t digits = 0;
  if (!take_number(&text, 59, &seconds, &digits) || digits > 2) return std::nullopt;
  double fraction = 0;
  if (!text.empty()) {
    if (text[0] != '.' && text[0] != ':') return std::nullopt;
    text.remove_prefix(1);
    long long part = 0;
    if (!take_number(&text, 999, &part, &digits) || digits > 3 || !text.empty()) {
      return std::nullopt;
    }
    fraction = static_cast<double>(part) / (digits == 1 ? 10 : digits == 2 ? 100 : 1000);
  }
  return static_cast<double>(minutes * 60 + seconds) + fraction;
}

// [offset:+500] / [offset:-250]: milliseconds, nullopt when it is not one.
std::optional<long long> parse_offset(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  long long ms = 0;
  if (!take_number(&value, 24LL * 3600 * 1000, &ms) || !value.empty()) return std::nullopt;
  return negative ? -ms : ms;
}

// Takes out word stamps (<mm:ss.xx>) of enhanced LRC.
std::string without_word_stamps(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t open = text.find('<');
    if (open == std::string_view::npos) break;
    const size_t close = text.find('>', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    if (!parse_stamp(text.substr(open + 1, close - open - 1))) {
      out.append(text.substr(open, close - open + 1));
    }
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

template <typename Visit>
void each_line(std::string_view text, Visit visit) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(pos, end - pos));
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
}

std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

std::optional<song_lyrics> lrc_or_plain(std::string_view text, const char* source) {
  song_lyrics lyrics;
  lyrics.source = source;
  lyrics.lines = parse_lrc(text);
  lyrics.synced = !lyrics.lines.empty();
  if (!lyrics.synced) lyrics.lines = plain_lines(text);
  if (lyrics.lines.empty()) return std::nullopt;
  return lyrics;
}

// The .lrc file beside `path`, whole, or nothing.
std::optional<std::string> read_lrc_beside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const std::string base = dot != std::string::npos && dot > slash ? path.substr(0, dot) : path;
  for (const char* extension : {".lrc", ".LRC"}) {
    struct stat st {};
    std::string why;
    const int fd = open_regular_file(base + extension, &st, &why);
    if (fd < 0) continue;
    std::string text;
    char buffer[16384];
    bool too_large = st.st_size > static_cast<off_t>(kMaxLyricsBytes);
    while (!too_large) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      too_large = text.size() > kMaxLyricsBytes;  // it grew since fstat
    }
    ::close(fd);
    if (!too_large) return text;
  }
  return std::nullopt;
}

std::string utf8(const TagLib::String& text) {
  return text.to8Bit(true);
}

// The SYLT frame's lines, when its stamps are in milliseconds (a stamp in
// MPEG frames needs the stream's frame rate, which is not worth the read).
std::optional<song_lyrics> synced_frame(TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return std::nullopt;
  for (TagLib::ID3v2::Frame* frame : tag->frameList("SYLT")) {
    auto* sylt = dynamic_cast<TagLib::ID3v2::SynchronizedLyricsFrame*>(frame);
    if (sylt == nullptr ||
        sylt->timestampFormat() != TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds) {
      continue;
    }
    song_lyrics lyrics;
    lyrics.synced = true;
    lyrics.source = "embedded";
    for (const auto& line : sylt->synchedText()) {
      if (lyrics.lines.size() == kMaxLyricLines) break;
      // A line's text may begin with a line break, as the frame separates lines.
      std::string text = utf8(line.text);
      while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
      lyrics.lines.push_back({line.time / 1000.0, std::move(text)});
    }
    std::stable_sort(lyrics.lines.begin(), lyrics.lines.end(),
                     [](const lyric_line& a, const lyric_line& b) { return a.time < b.time; });
    if (!lyrics.lines.empty()) return lyrics;
  }
  return std::nullopt;
}

// What the tags hold: SYLT, else the text of LYRICS (USLT, Vorbis comments,
// ©lyr, each as TagLib's property map names it) or UNSYNCEDLYRICS.
std::optional<song_lyrics> embedded(TagLib::File& file, audio_format format) {
  if (format == audio_format::mp3) {
    if (auto lyrics = synced_frame(static_cast<TagLib::MPEG::File&>(file).ID3v2Tag())) {
      return lyrics;
    }
  } else if (format == audio_format::wav) {
    if (auto lyrics = synced_frame(static_cast<TagLib::RIFF::WAV::File&>(file).ID3v2Tag())) {
      return lyrics;
    }
  }
  const TagLib::PropertyMap properties = file.properties();
  std::optional<song_lyrics> plain;
  for (const auto& [key, values] : properties) {
    const std::string name = utf8(key);
    // USLT with a description is "LYRICS:description".
    if (name != "UNSYNCEDLYRICS" && name != "LYRICS" && name.rfind("LYRICS:", 0) != 0) continue;
    for (const TagLib::String& value : values) {
      const std::string text = utf8(value);
      std::optional<song_lyrics> found = lrc_or_plain(text, "embedded");
      if (found && found->synced) return found;
      if (found && !plain) plain = std::move(found);
    }
  }
  return plain;
}

}  // namespace

std::vector<lyric_line> parse_lrc(std::string_view text) {
  std::vector<lyric_line> lines;
  long long offset_ms = 0;
  each_line(without_bom(text), [&](std::string_view line) {
    if (line.size() > kMaxLineBytes || lines.size() >= kMaxLyricLines) return;
    std::vector<double> stamps;
    while (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) return;  // broken: unclosed
      const std::string_view inside = line.substr(1, close - 1);
      if (std::optional<double> at = parse_stamp(inside)) {
        stamps.push_back(*at);
      } else if (inside.rfind("offset:", 0) == 0) {
        if (auto ms = parse_offset(inside.substr(7))) offset_ms = *ms;
        return;
      } else {
        // Metadata ([ar:...], [ti:...]) or a broken stamp: the line is skipped.
        return;
      }
      line.remove_prefix(close + 1);
    }
    if (stamps.empty()) return;
    std::string words = without_word_stamps(line);
    while (!words.empty() && (words.back() == ' ' || words.back() == '\t')) words.pop_back();
    for (double at : stamps) lines.push_back({at, words});
  });
  // The offset holds for the whole file, wherever it stands.
  for (lyric_line& line : lines) {
    line.time = std::max(0.0, line.time - static_cast<double>(offset_ms) / 1000.0);
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const lyric_line& a, const lyric_line& b) { return a.time < b.time; });
  if (lines.size() > kMaxLyricLines) lines.resize(kMaxLyricLines);
  return lines;
}

std::vector<lyric_line> plain_lines(std::string_view text) {
  std::vector<lyric_line> lines;
  each_line(without_bom(text), [&](std::string_view line) {
    if (lines.size() < kMaxLyricLines) lines.push_back({-1, std::string(line)});
  });
  // A text ending in a line break ends with an empty line here: a run of
  // them at either end is no lyrics.
  while (!lines.empty() && lines.back().text.empty()) lines.pop_back();
  const auto first =
      std::find_if(lines.begin(), lines.end(), [](const lyric_line& l) { return !l.text.empty(); });
  lines.erase(lines.begin(), first);
  return lines;
}

std::optional<song_lyrics> read_lyrics(const std::string& path, audio_format format) {
  std::optional<song_lyrics> plain;
  if (std::optional<std::string> text = read_lrc_beside(path)) {
    std::optional<song_lyrics> found = lrc_or_plain(*text, "lrc");
    if (found && found->synced) return found;
    plain = std::move(found);
  }
  struct stat st {};
  std::string why;
  const int fd = open_regular_file(path, &st, &why);
  if (fd >= 0) {
    std::optional<song_lyrics> inside;
    with_tag_file(fd, format, [&](TagLib::File& file, audio_format actual) {
      inside = embedded(file, actual);
    });
    if (inside && (inside->synced || !plain)) return inside;
  }
  return plain;
}

}  // namespace tamsel::player
