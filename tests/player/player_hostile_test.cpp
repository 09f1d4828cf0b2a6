// Libraries that are broken or hostile: the scan skips and counts what it
// cannot read, logs one line, and never crashes or hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "index/sqlite.h"
#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void truncate_to(const std::string& path, size_t size) {
  fs::resize_file(path, size);
}

TEST(PlayerHostileLibrary, ScanSkipsWhatItCannotReadAndGoesOn) {
  temp_dir music;
  const std::string root = music.path();
  encode_tone(root + "/good.flac");
  tag_file(root + "/good.flac", {"Good", "Artist", "Album", "", "", 1, 0, 0, ""});

  // Things with audio names that are no audio file to read.
  int bad = 0;
  ASSERT_EQ(::mkfifo((root + "/fifo.mp3").c_str(), 0644), 0);  // opening it could block
  ++bad;
  fs::create_symlink("l2.mp3", root + "/l1.mp3");  // a loop of file links
  fs::create_symlink("l1.mp3", root + "/l2.mp3");
  bad += 2;
  fs::create_symlink("nowhere.ogg", root + "/dangling.ogg");
  ++bad;
  fs::create_symlink("/dev/zero", root + "/zero.wav");  // a device: endless
  ++bad;
  write_file(root + "/text.ogg", "this is no Ogg stream\n");
  ++bad;
  write_file(root + "/empty.opus", "");
  ++bad;
  for (const char* name : {"short.flac", "short.mp3", "short.m4a", "short.ogg"}) {
    encode_tone(root + "/" + name);
    truncate_to(root + "/" + name, 100);
    ++bad;
  }
  // A loop of folders: loop/again is loop itself.
  fs::create_directories(root + "/loop");
  fs::create_directory_symlink("..", root + "/loop/again");
  fs::create_directory_symlink(root, root + "/loop/top");
  encode_tone(root + "/loop/inside.wav");
  // A file and a folder without permission: root reads them anyway.
  const bool root_user = ::geteuid() == 0;
  encode_tone(root + "/secret.flac");
  fs::permissions(root + "/secret.flac", fs::perms::none);
  fs::create_directories(root + "/locked");
  encode_tone(root + "/locked/hidden.mp3");
  fs::permissions(root + "/locked", fs::perms::none);
  if (root_user) {
    std::cout << "[ NOTE     ] running as root, which reads files without permission: "
                 "the unreadable file and folder are read like any other here\n";
  } else {
    ++bad;  // secret.flac; the locked folder is not listed at all
  }

  player_server server(root);
  ASSERT_TRUE(server.wait_for_scan());
  const json library = server.get_json("/api/library");
  EXPECT_EQ(library.at("skipped"), bad) << library;
  const int expected_tracks = root_user ? 4 : 2;  // good, loop/inside (+ secret, hidden)
  EXPECT_EQ(library.at("tracks"), expected_tracks) << server.get("/api/tracks").body;
  const auto lines = server.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("skipped " + std::to_string(bad)), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);

  // A rescan of the same library reads none of them again and logs nothing.
  ASSERT_EQ(server.request("POST", "/api/rescan").status, 202);
  ASSERT_TRUE(server.wait_for_scan());
  EXPECT_EQ(server.get_json("/api/library").at("skipped"), bad);
  EXPECT_EQ(server.log_lines().size(), 1u);

  // A track whose file became a FIFO after the scan: 404 at once, no hang.
  const json good = server.get_json("/api/tracks?q=good");
  ASSERT_EQ(good.at("total"), 1);
  const std::string audio =
      "/api/tracks/" + std::to_string(good.at("tracks").at(0).value("id", 0)) + "/audio";
  fs::remove(root + "/good.flac");
  ASSERT_EQ(::mkfifo((root + "/good.flac").c_str(), 0644), 0);
  const http_reply reply = server.get(audio);
  EXPECT_EQ(reply.status, 404);
  fs::permissions(root + "/locked", fs::perms::owner_all);
}

// Files with audio names that cost TagLib a walk through all of them: a
// preallocated download (zeros), a valid start followed by zeros, random
// bytes. Each is passed over in a moment and counted, so the scan of a
// library holding them ends at once with the good files listed.
TEST(PlayerHostileLibrary, LargeFilesThatAreNoAudioCostLittle) {
  temp_dir music;
  const std::string root = music.path();
  for (const char* name : {"a1.flac", "a2.mp3", "a3.ogg", "a4.m4a", "a5.wav"}) {
    encode_tone(root + "/" + name);
    tag_file(root + "/" + name, {name, "Artist", "Album", "", "", 1, 0, 0, ""});
  }
  constexpr uintmax_t kGiB = uintmax_t{1} << 30;
  struct hostile {
    const char* name;
    const char* start;  // a tone to begin with, else nothing
    uintmax_t size;     // extended (sparse, zeros) to this
  };
  const hostile files[] = {
      {"zeros.mp3", nullptr, kGiB},     {"zeros.flac", nullptr, 4 * kGiB},
      {"zeros.ogg", nullptr, 4 * kGiB}, {"zeros.opus", nullptr, kGiB},
      {"zeros.m4a", nullptr, kGiB},     {"zeros.wav", nullptr, kGiB},
      {"tone.mp3", ".mp3", kGiB},       {"tone.ogg", ".ogg", kGiB},
      {"tone.opus", ".opus", kGiB},
  };
  int bad = 0;
  for (const hostile& file : files) {
    const std::string path = root + "/" + file.name;
    if (file.start != nullptr) {
      encode_tone(root + "/start" + file.start);
      fs::rename(root + "/start" + file.start, path);
    }
    write_file(path, file.start == nullptr ? "" : read_file(path));
    fs::resize_file(path, file.size);
    ++bad;
  }
  std::mt19937 rng(5);
  std::string noise(8 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  for (const char* ext : {".mp3", ".flac", ".ogg", ".opus", ".m4a", ".wav"}) {
    write_file(root + "/noise" + ext, noise);
    ++bad;
  }

  player_server server(root);
  // Reading all of these whole took minutes.
  ASSERT_TRUE(server.wait_for_scan(std::chrono::seconds(30)));
  const json library = server.get_json("/api/library");
  EXPECT_EQ(library.at("tracks"), 5) << library;
  EXPECT_EQ(library.at("skipped"), bad) << library;
  const auto lines = server.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("skipped " + std::to_string(bad)), std::string::npos) << lines[0];
}

// Makes `levels` nested folders named `name` under `root` and writes
// `contents` into `file` at the bottom, each step relative to the last: the
// whole path may be longer than the system takes in one piece.
void make_nested(const std::string& root, const std::string& name, int levels,
                 const std::string& file, const std::string& contents) {
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << root;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0) << "level " << i;
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(dir = next, 0) << "level " << i;
  }
  const int out = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(dir);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::write(out, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(out);
}

std::string nested_path(const std::string& root, const std::string& name, int levels) {
  std::string path = root;
  for (int i = 0; i < levels; ++i) path += "/" + name;
  return path;
}

// Folders nested deep, and paths longer than PATH_MAX, are walked and their
// tracks served; only a tree deeper than any path of PATH_MAX bytes could go
// is cut off, and said so in one line.
TEST(PlayerHostileLibrary, DeepAndLongFoldersAreWalked) {
  temp_dir music;
  const std::string root = music.path();
  encode_tone(root + "/tone.flac");
  const std::string tone = read_file(root + "/tone.flac");
  fs::remove(root + "/tone.flac");
  fs::create_directories(root + "/deep");
  make_nested(root + "/deep", "d", 80, "deep.flac", tone);
  const std::string long_name(230, 'n');  // 18 of them: 4,158 bytes
  fs::create_directories(root + "/long");
  make_nested(root + "/long", long_name, 18, "long.flac", tone);
  fs::create_directories(root + "/deeper");
  make_nested(root + "/deeper", "d", 2050, "lost.flac", tone);

  {
    player_server server(root);
    // Over 2,000 folders walked and watched: on a busy machine, and under
    // the sanitizers, that is more than the usual wait.
    ASSERT_TRUE(server.wait_for_scan(std::chrono::seconds(90)));
    const json list = server.get_json("/api/tracks?sort=title");
    ASSERT_EQ(list.at("total"), 2) << list;
    EXPECT_EQ(list.at("tracks").at(0).at("title"), "deep");
    EXPECT_EQ(list.at("tracks").at(1).at("title"), "long");
    const http_reply audio = server.get(
        "/api/tracks/" + std::to_string(list.at("tracks").at(1).value("id", 0)) + "/audio");
    EXPECT_EQ(audio.status, 200);
    EXPECT_EQ(audio.body, tone);

    const auto lines = server.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The first folder of the deeper tree that is not walked.
    const std::string cut_off = nested_path(root + "/deeper", "d", 2047);
    EXPECT_NE(lines[0].find("skipped 1 folder(s), first " + cut_off + ": nested deeper than"),
              std::string::npos)
        << lines[0].substr(0, 200);
  }
  // std::filesystem cannot remove paths that long; rm can.
  EXPECT_EQ(run_command({"rm", "-rf", root + "/long", root + "/deeper"}).status, 0);
}

// Random bytes over every page of the index but the first (so SQLite still
// reads its schema), with what the write-ahead log held checkpointed first.
void damage_index(const std::string& path) {
  {
    player::sqlite_db db(path, false);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const uintmax_t size = fs::file_size(path);
  ASSERT_GT(size, 8192u);
  std::mt19937 rng(9);
  std::string noise(size - 4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), 4096), static_cast<ssize_t>(noise.size()));
  ::close(fd);
}

// An index damaged under a running player: no request fails, the index is
// rebuilt (said in one line) and filled again, and the ids it gives are
// above those of the damaged one, so an id kept from before names nothing
// rather than another song.
TEST(PlayerHostileLibrary, AnIndexDamagedWhileServingIsRebuilt) {
  temp_dir music, index;
  for (int i = 0; i < 40; ++i) {
    const std::string path = music.path() + "/t" + std::to_string(100 + i) + ".flac";
    if (i == 0) {
      encode_tone(path);
    } else {
      fs::copy_file(music.path() + "/t100.flac", path);
    }
  }
  player_server server(music.path(), index.path());
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 40; }));
  const json ids_before = server.get_json("/api/tracks/ids");
  const int64_t highest_before = ids_before.at("ids").back();  // in path order: the last given

  damage_index(index.path() + "/library.sqlite3");
  const char* const routes[] = {"/api/library", "/api/tracks",      "/api/tracks/ids",
                                "/api/albums",  "/api/artists",     "/api/genres",
                                "/api/years",   "/api/tracks?q=t1", "/api/albums?q=t"};
  for (int round = 0; round < 3; ++round) {
    for (const char* route : routes) {
      const http_reply reply = server.get(route);
      EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    }
  }
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 40; }))
      << server.get("/api/library").body;
  const json ids_after = server.get_json("/api/tracks/ids");
  for (const json& id : ids_after.at("ids")) EXPECT_GT(id.get<int64_t>(), highest_before);
  EXPECT_EQ(server.get("/api/tracks/" + std::to_string(highest_before)).status, 404);
  const auto lines = server.log_lines();
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  EXPECT_NE(lines[0].find("library: the index is made anew (damaged: "), std::string::npos)
      << lines[0];
}

TEST(PlayerHostileLibrary, ABrokenIndexIsRebuilt) {
  temp_dir music, index;
  encode_tone(music.path() + "/good.flac");
  // The index is a cache: a file that is no database is replaced.
  write_file(index.path() + "/library.sqlite3", std::string(8192, 'x'));
  player_server server(music.path(), index.path());
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(server.wait_for_scan());
  EXPECT_EQ(server.get_json("/api/library").at("tracks"), 1);
}

}  // namespace
}  // namespace tamsel::test
