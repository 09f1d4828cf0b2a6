/*
 * Reads M3U playlists a piece at a time and writes them. m3u_reader collects bytes in line_ until
 * a newline. take_line then trims the line, skips comments and blanks, turns Latin-1 into UTF-8,
 * rejects control bytes and non-file URLs, and resolves the rest against folder_ through
 * normal_path into paths_. Every rejected line is counted in unreadable_. finish must be called
 * after the last feed so that a final line without a newline is taken. m3u_text goes the other
 * way, writing each song's #EXTINF line and its path made relative to the target folder by
 * relative_path.
 */
#include "userdata/m3u.h"

#include <cmath>

namespace tamsel::player {
namespace {

// Accepts only the lead-byte patterns of one- to four-byte sequences, excluding leads 0xC0, 0xC1
// and those above 0xF4. Each lead must be followed by enough bytes of the form 10xxxxxx, so a
// sequence cut off at the end of the string fails.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      n = 3;
    } else {
      return false;
    }
    if (n > 0 && i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// Each byte of 0x80 or above becomes two bytes, for example 0xE9 gives 0xC3 0xA9. Reserving twice
// the size covers the worst case.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// file:///a%20b (or file://localhost/...) to /a b; false when it is no
// local file's URL.
bool file_url_path(std::string_view url, std::string* out) {
  url.remove_prefix(7);  // "file://"
  if (url.substr(0, 9) == "localhost") url.remove_prefix(9);
  if (url.empty() || url.front() != '/') return false;
  out->clear();
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      // A '%' needs two hex digits after it. A decoded NUL is refused because a path cannot hold
      // one.
      if (i + 2 >= url.size()) return false;
      const int hi = hex_value(url[i + 1]), lo = hex_value(url[i + 2]);
      if (hi < 0 || lo < 0) return false;
      const char c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return false;
      *out += c;
      i += 2;
    } else {
      *out += url[i];
    }
  }
  return true;
}

}  // namespace

// Drops empty and '.' parts and lets '..' remove the part before it, so '/a//b/../c/.' gives
// '/a/c'. The loop runs up to pos == size so the last part is seen even after a trailing slash; an
// empty result is the root.
std::string normal_path(std::string_view absolute) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= absolute.size()) {
    size_t end = absolute.find('/', pos);
    if (end == std::string_view::npos) end = absolute.size();
    const std::string_view part = absolute.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::vector<std::string_view> path_parts(std::string_view normal) {
  std::vector<std::string_view> parts;
  size_t pos = 1;
  while (pos < normal.size()) {
    size_t end = normal.find('/', pos);
    if (end == std::string_view::npos) end = normal.size();
    parts.push_back(normal.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Skips the leading parts both paths share, then writes one '../' per remaining part of base, then
// the rest of path. '/m/x/y.flac' seen from '/m/p' gives '../x/y.flac'; a path equal to base gives
// an empty string.
std::string relative_path(const std::string& path, const std::string& base) {
  const std::string p = normal_path(path), b = normal_path(base);
  const std::vector<std::string_view> to = path_parts(p), from = path_parts(b);
  size_t common = 0;
  while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
  std::string out;
  for (size_t i = common; i < from.size(); ++i) out += "../";
  for (size_t i = common; i < to.size(); ++i) {
    if (i > common) out += '/';
    out += to[i];
  }
  return out;
}

m3u_reader::m3u_reader(std::string folder) : folder_(std::move(folder)) {}

// Memory stays bounded because once line_ holds kMaxM3uLine bytes it is freed and the rest of the
// line up to the newline is dropped. A 4096-byte line is kept, while a 4097-byte one is counted
// once as unreadable when its newline arrives.
void m3u_reader::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      take_line();
      continue;
    }
    if (overlong_) continue;
    if (line_.size() >= kMaxM3uLine) {
      overlong_ = true;
      line_.clear();
      line_.shrink_to_fit();
      continue;
    }
    line_ += c;
  }
}

// Takes a last line that the file did not end with a newline, including one that ran too long.
void m3u_reader::finish() {
  if (!line_.empty() || overlong_) take_line();
}

void m3u_reader::take_line() {
  // The flag and the buffer are both reset before any early return, so the next line starts clean.
  const bool overlong = overlong_;
  overlong_ = false;
  std::string line;
  line.swap(line_);
  if (overlong) {
    ++unreadable_;
    return;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A byte-order mark before the first line.
  if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return;
  line.erase(0, start);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.front() == '#') return;
  // A line holding a NUL or not valid as UTF-8 is kept only if it has no control byte other than
  // tab, and is then converted from Latin-1. The loop after this runs the same control check on
  // lines that were valid UTF-8.
  if (line.find('\0') != std::string::npos || !valid_utf8(line)) {
    // Binary bytes are no name; Latin-1 text is.
    bool control = false;
    for (char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 && c != '\t') control = true;
    }
    if (control) {
      ++unreadable_;
      return;
    }
    line = latin1_to_utf8(line);
  }
  for (char ch : line) {
    if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') {
      ++unreadable_;
      return;
    }
  }
  std::string path;
  if (line.compare(0, 7, "file://") == 0) {
    if (!file_url_path(line, &path)) {
      ++unreadable_;
      return;
    }
  } else if (line.find("://") != std::string::npos) {
    ++unreadable_;  // a stream's URL: not a song of the library
    return;
  } else {
    for (char& ch : line) {
      if (ch == '\\') ch = '/';  // written on Windows
    }
    // A relative location is joined to folder_ and normalised, so '../x.mp3' read in /m/p becomes
    // /m/x.mp3.
    path = line.front() == '/' ? line : folder_ + "/" + line;
  }
  // Lines beyond kMaxM3uEntries are still counted, as unreadable, rather than silently dropped.
  if (paths_.size() >= kMaxM3uEntries) {
    ++unreadable_;
    return;
  }
  paths_.push_back(normal_path(path));
}

std::string m3u_text(const std::vector<m3u_song>& songs, const std::string& base) {
  std::string out = "#EXTM3U\n";
  auto one_line = [](const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; };
  for (const m3u_song& song : songs) {
    if (!one_line(song.path) || !one_line(song.artist) || !one_line(song.title)) continue;
    // The duration is rounded to whole seconds, so 241.6 gives '#EXTINF:242,'. With no artist,
    // only the title follows the comma.
    out += "#EXTINF:" + std::to_string(static_cast<int64_t>(std::lround(song.duration))) + ",";
    if (!song.artist.empty()) out += song.artist + " - ";
    out += song.title + "\n";
    out += relative_path(song.path, base) + "\n";
  }
  return out;
}

}  // namespace tamsel::player
