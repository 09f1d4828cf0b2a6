// M3U and M3U8 playlists: reading the songs' locations out of a file that
// may be broken in any way (binary, huge lines, foreign encodings) in
// bounded memory, and writing one with paths relative to its folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::player {

// The longest line taken as a location (PATH_MAX); longer ones are skipped.
constexpr size_t kMaxM3uLine = 4096;
// Locations kept of one file; more are counted as unreadable.
constexpr size_t kMaxM3uEntries = 100000;

// Fed the file in pieces of any size, it keeps each location line (not a
// comment, not empty) as an absolute, lexically normal path, and counts the
// lines it cannot make one of: too long, a URL other than file://, binary.
// A line that is not UTF-8 is read as Latin-1 (what .m3u files of old
// players are written in).
class m3u_reader {
 public:
  // Relative locations are relative to `folder` (the file's own).
  explicit m3u_reader(std::string folder);
  void feed(std::string_view bytes);
  void finish();

  const std::vector<std::string>& paths() const { return paths_; }
  int64_t unreadable() const { return unreadable_; }

 private:
  void take_line();

  std::string folder_;
  std::string line_;
  bool overlong_ = false;  // the current line passed kMaxM3uLine
  std::vector<std::string> paths_;
  int64_t unreadable_ = 0;
};

// "/a/./b/../c" is "/a/c"; ".." above the root stays at the root.
std::string normal_path(std::string_view absolute);
// The parts of a normal path ("/a/b": "a", "b").
std::vector<std::string_view> path_parts(std::string_view normal);
// `path` as seen from the folder `base` (both absolute): "../x/y.flac".
std::string relative_path(const std::string& path, const std::string& base);

struct m3u_song {
  std::string path;  // absolute
  std::string artist, title;
  double duration = 0;
};
// #EXTM3U, then #EXTINF and the path (relative to `base`) of each song; a
// song whose path or tags hold a line break cannot be written and is left
// out.
std::string m3u_text(const std::vector<m3u_song>& songs, const std::string& base);

}  // namespace tamsel::player
