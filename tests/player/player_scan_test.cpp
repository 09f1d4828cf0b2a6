// The scan below the API, driven directly with its hooks: when what was
// read reaches the index, and files that change under the scan.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "index/reader.h"
#include "index/schema.h"
#include "index/writer.h"
#include "library/scan.h"
#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace tamsel::player;

// An index of its own in a temporary folder, and a scan of `music` into it.
class scan_fixture {
 public:
  scan_fixture() : path_(index_path(dir_.path())), db_(open_index_for_writing(path_)) {}

  scan_outcome scan(const std::string& music, const scan_hooks& hooks = {}) {
    index_writer writer(*db_);
    return scan_library(writer, {music}, progress_, hooks);
  }
  int64_t tracks() { return index_reader(path_).counts().tracks; }
  scan_progress& progress() { return progress_; }

 private:
  temp_dir dir_;
  std::string path_;
  std::unique_ptr<sqlite_db> db_;
  scan_progress progress_;
};

// Waits (bounded) for `done`; returns whether it came.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A slow file (its read held here) does not hold back what was read before
// it: the first rows of a first scan show while the rest is read.
TEST(PlayerScan, WhatWasReadIsCommittedWhileASlowFileIsRead) {
  temp_dir music;
  encode_tone(music.path() + "/tone.flac");
  constexpr int kBefore = 150;  // more than a first batch, fewer than a full one
  for (int i = 0; i < kBefore; ++i) {
    const std::string name = music.path() + "/a" + std::to_string(1000 + i) + ".flac";
    fs::copy_file(music.path() + "/tone.flac", name);
  }
  fs::rename(music.path() + "/tone.flac", music.path() + "/z slow.flac");

  scan_fixture index;
  std::atomic<int64_t> seen_while_slow{-1};
  scan_hooks hooks;
  hooks.readers = 1;  // files are read in order
  hooks.before_read = [&](const std::string& path) {
    if (path.find("z slow") == std::string::npos) return;
    eventually([&] { return index.tracks() == kBefore; });
    seen_while_slow = index.tracks();
  };
  const scan_outcome outcome = index.scan(music.path(), hooks);
  EXPECT_EQ(seen_while_slow, kBefore);
  EXPECT_EQ(outcome.newly_unreadable, 0);
  EXPECT_EQ(index.tracks(), kBefore + 1);
}

// A file removed between the folder's listing and its reading is gone, not
// unreadable: nothing is counted or logged, and a known track of it is
// dropped.
TEST(PlayerScan, AFileRemovedBeforeItIsReadIsGoneNotUnreadable) {
  temp_dir music;
  encode_tone(music.path() + "/kept.flac");
  encode_tone(music.path() + "/changed.mp3");
  scan_fixture index;
  ASSERT_EQ(index.scan(music.path()).newly_unreadable, 0);
  ASSERT_EQ(index.tracks(), 2);

  encode_tone(music.path() + "/new.ogg");
  encode_tone(music.path() + "/changed.mp3", 30);  // changed: read again
  scan_hooks hooks;
  hooks.before_read = [&](const std::string& path) {
    if (path.find("kept") == std::string::npos) fs::remove(path);
  };
  const scan_outcome outcome = index.scan(music.path(), hooks);
  EXPECT_EQ(outcome.newly_unreadable, 0) << outcome.first_problem;
  EXPECT_EQ(index.progress().skipped, 0);
  EXPECT_EQ(index.tracks(), 1);
}

// The readers are as many as the CPUs the process may use (its affinity,
// as taskset or a container's cpuset gives it), not as the machine has:
// more would only take turns with the writer.
TEST(PlayerScan, ReadersFollowTheCpusThisProcessMayUse) {
  temp_dir music;
  for (int i = 0; i < 6; ++i) encode_tone(music.path() + "/" + std::to_string(i) + ".flac");
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);

  std::mutex mutex;
  std::set<std::thread::id> readers;
  scan_hooks hooks;
  hooks.on_reader_thread = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    readers.insert(std::this_thread::get_id());
  };
  scan_fixture index;
  index.scan(music.path(), hooks);
  ::sched_setaffinity(0, sizeof before, &before);
  EXPECT_EQ(index.tracks(), 6);
  EXPECT_EQ(readers.size(), 1u);
}

}  // namespace
}  // namespace tamsel::test
