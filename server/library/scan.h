// One scan of MUSIC_DIR into the index: walks the folder tree, reads the
// files that are new or whose size or mtime changed (on a thread per core),
// keeps the rest, and drops what is gone, committing in batches as it goes.
// Progress is published through atomics for /api/library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "index/writer.h"

namespace tamsel::player {

struct scan_progress {
  std::atomic<bool> scanning{false};
  std::atomic<int64_t> files_seen{0};  // audio-looking files found by this scan
  std::atomic<int64_t> files_done{0};  // of those, examined
  std::atomic<int64_t> skipped{0};     // unreadable files in the index
  std::atomic<uint64_t> revision{1};   // bumped after every commit
};

struct scan_outcome {
  std::vector<std::string> missing_dirs;  // music folders that are not there (their tracks kept)
  int64_t newly_unreadable = 0;           // files read in this scan that could not be
  std::string first_problem;              // "<path>: <reason>" of the first of them
  bool stopped = false;                   // `stop` was raised; the index is partly updated
  int64_t skipped_folders = 0;            // folders not walked (unlistable, too deep)
  std::string first_skipped_folder;       // "<path>: <reason>" of the first of them
  // The .m3u and .m3u8 files found in the music folders, sorted (at most
  // tree_walk::kMaxPlaylistFiles of each folder).
  std::vector<std::string> playlist_files;
};

struct scan_hooks {
  // Raised by another thread to end the scan early (checked between files).
  const std::atomic<bool>* stop = nullptr;
  // Called for every directory listed (for the watcher).
  std::function<void(const std::string&)> on_directory;
  // How many threads read files; 0: as many as the machine has cores.
  unsigned readers = 0;
  // Called first on each thread that reads files (the library lowers its
  // priority there, as on its own thread).
  std::function<void()> on_reader_thread;
  // Called on a reading thread just before a file is opened to be read.
  std::function<void(const std::string&)> before_read;
};

// The music folders to walk: each once, without trailing slashes, and none
// inside another (by its path, or where its links lead), in the order given.
std::vector<std::string> distinct_music_dirs(const std::vector<std::string>& dirs);

// Whether `path` is `dir` or below it.
bool is_within(const std::string& path, const std::string& dir);

// Walks the music folders and brings the index up to date. Directory
// symlinks are followed, each directory once (loops end there); names
// starting with '.' are passed over; only files with an audio extension are
// considered. Tracks of a folder no longer named are dropped; those of a
// folder that is missing (an unplugged disk) are kept, marked unavailable,
// until it is back. Throws sqlite_error when the index cannot be written.
scan_outcome scan_library(index_writer& writer, const std::vector<std::string>& music_dirs,
                          scan_progress& progress, const scan_hooks& hooks);

}  // namespace tamsel::player
