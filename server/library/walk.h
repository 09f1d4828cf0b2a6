// Listing the music folder's tree for a scan, one directory at a time, so
// that reading the files of the first folders can begin while the rest of
// the tree is still being listed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::player {

// An audio-named file found by the walk.
struct found_file {
  std::string path;
  bool regular = false;  // false: a FIFO, socket, device or broken link
  std::string problem;   // why it is not regular
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t device = 0, inode = 0;
  std::optional<std::string> cover_file;  // cover.* / folder.* beside it
};

class tree_walk {
 public:
  // Directory symlinks are followed, each directory once (so loops end
  // there); names starting with '.' are passed over. `on_directory` is
  // called for every directory listed (for the watcher).
  tree_walk(const std::string& root, std::function<void(const std::string&)> on_directory);

  // Whether the root is a directory; false also when it could not be looked
  // at (see root_missing).
  bool root_listed() const { return root_listed_; }
  // The root is gone (or not a directory): everything under it is gone too.
  bool root_missing() const { return root_missing_; }

  // Lists the next directory: appends its audio files, in name order, to
  // `*files`. False when no directory is left. Folders are listed depth
  // first, in name order, each before its subfolders.
  bool list_next(std::vector<found_file>* files);

  // Directories that could not be listed for a reason other than being gone:
  // what the index holds under them is kept, not dropped.
  const std::vector<std::string>& unlisted() const { return unlisted_; }

  // Folders not walked: those that could not be listed and those nested
  // kMaxDepth levels deep or more, counted, and the first of them as
  // "<path>: <reason>".
  int64_t skipped_folders() const { return skipped_folders_; }
  const std::string& first_skipped_folder() const { return first_skipped_folder_; }

  // The playlist files (.m3u, .m3u8) found so far, in the order listed; at
  // most kMaxPlaylistFiles of them.
  const std::vector<std::string>& playlist_files() const { return playlist_files_; }
  static constexpr size_t kMaxPlaylistFiles = 10000;

  // Deeper trees than this are not walked, which bounds the walk whatever
  // the file system holds (loops end anyway, each folder being listed once):
  // as deep as a path of PATH_MAX bytes can go (2048 levels of one-letter
  // names). Longer paths are walked too, opened relative to their parents.
  static constexpr size_t kMaxDepth = 2048;

 private:
  void list(const std::string& dir, size_t depth, std::vector<found_file>* files);
  void skip_folder(const std::string& dir, const std::string& why);
  void unlisted(const std::string& dir, int error);

  std::function<void(const std::string&)> on_directory_;
  bool root_listed_ = false, root_missing_ = false;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::vector<std::pair<std::string, size_t>> pending_;  // directories still to list
  std::vector<std::string> unlisted_;
  int64_t skipped_folders_ = 0;
  std::string first_skipped_folder_;
  std::vector<std::string> playlist_files_;
};

// Whether a file's name is that of an M3U playlist: .m3u or .m3u8, in any case.
bool is_playlist_name(std::string_view name);

}  // namespace tamsel::player
