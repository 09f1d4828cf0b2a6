// Keeping the index in step with the folder: an explicit rescan, the
// watcher, and ids that stay the same across restarts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <tuple>

#include "eventually.h"
#include "index/sqlite.h"
#include "library/library.h"
#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> titles(const json& list) {
  std::vector<std::string> out;
  if (!list.is_object()) return out;
  for (const json& t : list.at("tracks")) out.push_back(t.at("title"));
  return out;
}

int64_t id_of(player_server& server, const std::string& title) {
  const json list = server.get_json("/api/tracks?limit=1000");
  for (const json& t : list.at("tracks")) {
    if (t.at("title") == title) return t.at("id");
  }
  ADD_FAILURE() << "no track " << title;
  return 0;
}

// Encodes and tags a track in one go.
void make_track(const std::string& path, const std::string& title) {
  encode_tone(path);
  tag_file(path, {title, "Artist", "Album", "", "", 1, 0, 2000, ""});
}

TEST(PlayerRescan, SeesAddedRemovedAndChangedFiles) {
  temp_dir music;
  make_track(music.path() + "/a.flac", "First");
  make_track(music.path() + "/b.mp3", "Second");
  player_server server(music.path());
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 2; }));
  const int64_t first = id_of(server, "First");
  const int64_t second = id_of(server, "Second");
  const std::string first_audio = "/api/tracks/" + std::to_string(first) + "/audio";
  ASSERT_EQ(server.get(first_audio).status, 200);

  make_track(music.path() + "/c.ogg", "Third");
  tag_file(music.path() + "/b.mp3", {"Second, renamed", "Artist", "Album", "", "", 2, 0, 2000, ""});
  fs::remove(music.path() + "/a.flac");
  ASSERT_EQ(server.request("POST", "/api/rescan").status, 202);
  ASSERT_TRUE(server.wait_for_library([&](const json&) {
    return titles(server.get_json("/api/tracks?sort=title")) ==
           std::vector<std::string>{"Second, renamed", "Third"};
  })) << server.get("/api/tracks?sort=title").body;

  EXPECT_EQ(id_of(server, "Second, renamed"), second);  // the same file keeps its id
  EXPECT_EQ(server.get("/api/tracks/" + std::to_string(first)).status, 404);
  EXPECT_EQ(server.get(first_audio).status, 404);
  EXPECT_EQ(server.get_json("/api/library").at("albums"), 1);
}

// A folder renamed, or a file moved, keeps its tracks' ids (the same
// device, inode, size and mtime under another path in the same scan); a
// copy is another file, with an id of its own.
TEST(PlayerRescan, MovedFilesKeepTheirIds) {
  temp_dir music;
  fs::create_directories(music.path() + "/Old Name");
  make_track(music.path() + "/Old Name/a.flac", "Alpha");
  make_track(music.path() + "/Old Name/b.mp3", "Bravo");
  make_track(music.path() + "/c.ogg", "Charlie");
  make_track(music.path() + "/d.opus", "Delta");
  player_server server(music.path());
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 4; }));
  const int64_t alpha = id_of(server, "Alpha"), bravo = id_of(server, "Bravo"),
                charlie = id_of(server, "Charlie"), delta = id_of(server, "Delta");

  fs::rename(music.path() + "/Old Name", music.path() + "/New Name");
  fs::create_directories(music.path() + "/Elsewhere");
  fs::rename(music.path() + "/d.opus", music.path() + "/Elsewhere/d.opus");
  fs::copy_file(music.path() + "/c.ogg", music.path() + "/c copy.ogg");
  ASSERT_EQ(server.request("POST", "/api/rescan").status, 202);
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 5; }));

  EXPECT_EQ(id_of(server, "Alpha"), alpha);
  EXPECT_EQ(id_of(server, "Bravo"), bravo);
  EXPECT_EQ(id_of(server, "Delta"), delta);
  const json copies = server.get_json("/api/tracks?q=charlie");
  ASSERT_EQ(copies.at("total"), 2);
  EXPECT_EQ(copies.at("tracks").at(0).at("id"), charlie);  // the original, found first
  EXPECT_NE(copies.at("tracks").at(1).at("id"), charlie);
  // The moved files are served from where they are now.
  const http_reply audio = server.get("/api/tracks/" + std::to_string(alpha) + "/audio");
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.body, read_file(music.path() + "/New Name/a.flac"));

  // A file put back by a restore (another inode, the same size and mtime)
  // is unchanged, and its new inode is what a later move is known by.
  const std::string bravo_path = music.path() + "/New Name/b.mp3";
  const auto mtime = fs::last_write_time(bravo_path);
  fs::copy_file(bravo_path, music.path() + "/restored.tmp");
  fs::last_write_time(music.path() + "/restored.tmp", mtime);
  fs::rename(music.path() + "/restored.tmp", bravo_path);
  ASSERT_EQ(server.request("POST", "/api/rescan").status, 202);
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 5; }));
  EXPECT_EQ(id_of(server, "Bravo"), bravo);
  fs::rename(bravo_path, music.path() + "/b.mp3");
  ASSERT_EQ(server.request("POST", "/api/rescan").status, 202);
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 5; }));
  EXPECT_EQ(id_of(server, "Bravo"), bravo);
}

// What a queue holds of a list: its ids, taken before a rescan, still name
// the same songs after it; a song removed meanwhile is left out of the
// lookup and a song added does not shift the others.
TEST(PlayerRescan, ListIdsStillNameTheirSongsAfterARescan) {
  temp_dir music;
  make_track(music.path() + "/b.flac", "Bravo");
  make_track(music.path() + "/c.mp3", "Charlie");
  make_track(music.path() + "/d.ogg", "Delta");
  player_server server(music.path());
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 3; }));
  const json before = server.get_json("/api/tracks/ids?sort=title");
  ASSERT_TRUE(before.is_object());
  const std::vector<int64_t> ids = before.at("ids");
  ASSERT_EQ(ids.size(), 3u);

  // A song sorted first arrives, one in the middle goes.
  make_track(music.path() + "/a.wav", "Alpha");
  fs::remove(music.path() + "/c.mp3");
  ASSERT_EQ(server.request("POST", "/api/rescan").status, 202);
  ASSERT_TRUE(server.wait_for_library([&](const json&) {
    return titles(server.get_json("/api/tracks?sort=title")) ==
           std::vector<std::string>{"Alpha", "Bravo", "Delta"};
  })) << server.get("/api/tracks?sort=title").body;

  const std::string asked =
      std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," + std::to_string(ids[2]);
  EXPECT_EQ(titles(server.get_json("/api/tracks?ids=" + asked)),
            (std::vector<std::string>{"Bravo", "Delta"}));
  const json after = server.get_json("/api/tracks/ids?sort=title");
  EXPECT_EQ(after.at("total"), 3);
  EXPECT_EQ(after.at("ids").at(1), ids[0]);  // Bravo, one place further on
  EXPECT_EQ(after.at("ids").at(2), ids[2]);
}

TEST(PlayerRescan, WatcherNoticesChangesByItself) {
  temp_dir music;
  make_track(music.path() + "/a.flac", "First");
  player_server server(music.path());
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 1; }));

  // A file in a folder made after the scan: the watcher sees the folder,
  // the scan it triggers watches it too.
  fs::create_directories(music.path() + "/New Folder/Deeper");
  make_track(music.path() + "/New Folder/Deeper/n.wav", "Newcomer");
  EXPECT_TRUE(server.wait_for_library([&](const json& l) {
    return l.at("tracks") == 2 && titles(server.get_json("/api/tracks?q=newcomer")) ==
                                      std::vector<std::string>{"Newcomer"};
  })) << server.get("/api/library").body;

  // Another file into the new folder, then a removal.
  make_track(music.path() + "/New Folder/Deeper/m.opus", "Latecomer");
  EXPECT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 3; }));
  fs::remove(music.path() + "/a.flac");
  EXPECT_TRUE(server.wait_for_library([&](const json& l) {
    return l.at("tracks") == 2 && titles(server.get_json("/api/tracks?q=first")).empty();
  })) << server.get("/api/library").body;
}

bool wait_for_scan_end(player::library& lib) {
  return eventually([&] { return !lib.status().scanning; }, std::chrono::seconds(20));
}

std::map<std::string, int64_t> ids_by_title(player::library& lib) {
  std::map<std::string, int64_t> ids;
  for (const auto& t : lib.readers().borrow()->tracks({}, player::track_order::title).rows) {
    ids[t.title] = t.id;
  }
  return ids;
}

TEST(PlayerRescan, IdsStayAcrossRestarts) {
  temp_dir music, index;
  make_track(music.path() + "/a.flac", "First");
  make_track(music.path() + "/b.mp3", "Second");
  const player::player_settings settings{{music.path()}, index.path() + "/tamsel"};
  std::map<std::string, int64_t> before;
  {
    player::library lib(settings, nullptr);
    std::string err;
    ASSERT_TRUE(lib.start(&err)) << err;
    ASSERT_TRUE(wait_for_scan_end(lib));
    before = ids_by_title(lib);
    ASSERT_EQ(before.size(), 2u);
  }
  make_track(music.path() + "/0.ogg", "Zeroth");  // sorts first, must not take an old id
  {
    // As if an older ICU had made the sort keys (in the wrong order here):
    // they are remade at the start, ids kept.
    player::sqlite_db db(index.path() + "/tamsel/library.sqlite3", false);
    db.exec(
        "UPDATE tracks SET title_key = CASE title WHEN 'First' THEN x'fff2' ELSE x'fff1' END;"
        "UPDATE index_meta SET value = 'icu-root-secondary-0.0' WHERE key = 'collation'");
  }
  player::library lib(settings, nullptr);
  std::string err;
  ASSERT_TRUE(lib.start(&err)) << err;
  ASSERT_TRUE(wait_for_scan_end(lib));
  std::vector<std::string> by_title;
  for (const auto& t : lib.readers().borrow()->tracks({}, player::track_order::title).rows) {
    by_title.push_back(t.title);
  }
  EXPECT_EQ(by_title, (std::vector<std::string>{"First", "Second", "Zeroth"}));
  const auto after = ids_by_title(lib);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.at("First"), before.at("First"));
  EXPECT_EQ(after.at("Second"), before.at("Second"));
  EXPECT_NE(after.at("Zeroth"), before.at("First"));
  EXPECT_NE(after.at("Zeroth"), before.at("Second"));
}

// Whether this process holds a file named `name` that was deleted (a
// connection left on an index unlinked under it).
bool holds_deleted(const std::string& name) {
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.find(name) != std::string::npos && target.find("(deleted)") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Two players started together on one index (a second launch, two sessions
// sharing a home): one keeps the index, the other serves what the first
// keeps, with counts that follow it; neither throws the other's index away;
// and the second takes over when the first ends.
TEST(PlayerRescan, TwoPlayersShareOneIndex) {
  temp_dir music;
  for (int i = 0; i < 6; ++i)
    make_track(music.path() + "/" + std::to_string(i) + ".flac", "T" + std::to_string(i));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir index;
    const player::player_settings settings{{music.path()}, index.path()};
    auto first = std::make_unique<player::library>(settings, nullptr);
    auto second = std::make_unique<player::library>(settings, nullptr);
    std::string err_first, err_second;
    bool started_first = false, started_second = false;
    std::thread a([&] { started_first = first->start(&err_first); });
    std::thread b([&] { started_second = second->start(&err_second); });
    a.join();
    b.join();
    ASSERT_TRUE(started_first) << err_first;
    ASSERT_TRUE(started_second) << err_second;
    ASSERT_NE(first->keeps_index(), second->keeps_index());
    if (second->keeps_index()) std::swap(first, second);
    ASSERT_TRUE(wait_for_scan_end(*first));
    EXPECT_TRUE(eventually([&] {
      return first->counts().tracks == 6 && second->counts().tracks == 6;
    })) << first->counts().tracks
        << " / " << second->counts().tracks;
    EXPECT_FALSE(holds_deleted("library.sqlite3"));

    // Changes the first player scans show in the second's counts and
    // revision.
    const uint64_t revision = second->status().revision;
    make_track(music.path() + "/new.ogg", "New");
    first->request_rescan();
    ASSERT_TRUE(wait_for_scan_end(*first));
    EXPECT_TRUE(eventually([&] { return second->counts().tracks == 7; }));
    EXPECT_GT(second->status().revision, revision);

    // The first ends: the second keeps the index from then on.
    first.reset();
    EXPECT_TRUE(eventually([&] { return second->keeps_index(); }));
    fs::remove(music.path() + "/new.ogg");
    second->request_rescan();
    EXPECT_TRUE(eventually([&] { return second->counts().tracks == 6; }));
    EXPECT_FALSE(holds_deleted("library.sqlite3"));
  }
}

// Pages of an index damaged while no player ran: found by the check at the
// start, the index is rebuilt and filled again.
TEST(PlayerRescan, AnIndexDamagedMeanwhileIsRebuiltAtTheStart) {
  temp_dir music, index;
  for (int i = 0; i < 30; ++i) {
    const std::string path = music.path() + "/" + std::to_string(10 + i) + ".flac";
    if (i == 0) {
      make_track(path, "Tone");
    } else {
      fs::copy_file(music.path() + "/10.flac", path);
    }
  }
  const player::player_settings settings{{music.path()}, index.path()};
  {
    player::library lib(settings, nullptr);
    std::string err;
    ASSERT_TRUE(lib.start(&err)) << err;
    ASSERT_TRUE(wait_for_scan_end(lib));
    ASSERT_EQ(lib.counts().tracks, 30);
  }
  const std::string path = index.path() + "/library.sqlite3";
  {
    player::sqlite_db db(path, false);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // A quarter of the pages, the first (the header) aside.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string noise(4096, '\x5a');
  const auto pages = static_cast<int>(fs::file_size(path) / 4096);
  ASSERT_GT(pages, 4);
  for (int page = 1; page < pages; page += 4) {
    ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), static_cast<off_t>(page) * 4096), 4096);
  }
  ::close(fd);

  static std::mutex lines_mutex;
  static std::vector<std::string> lines;
  tamsel_host host{};
  host.struct_size = sizeof host;
  host.log = [](const tamsel_host*, tamsel_log_level, const char* message) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines.push_back(message);
  };
  player::library lib(settings, &host);
  std::string err;
  ASSERT_TRUE(lib.start(&err)) << err;
  ASSERT_TRUE(eventually([&] { return !lib.status().scanning && lib.counts().tracks == 30; }));
  std::lock_guard<std::mutex> lock(lines_mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the index is made anew ("), std::string::npos) << lines[0];
}

struct album_shape {
  std::string artist, title, folder;
  int64_t tracks;
  bool operator==(const album_shape&) const = default;
};

std::ostream& operator<<(std::ostream& out, const album_shape& a) {
  return out << "{" << a.artist << ", " << a.title << ", " << a.folder << ", " << a.tracks << "}";
}

std::map<int64_t, album_shape> albums_by_id(player::library& lib) {
  std::map<int64_t, album_shape> out;
  player::list_query query;
  query.limit = 1000;
  for (const auto& a : lib.readers().borrow()->albums(query, player::album_order::title).rows) {
    out[a.id] = {a.artist, a.title, a.folder_name, a.track_count};
  }
  return out;
}

std::vector<album_shape> shapes(const std::map<int64_t, album_shape>& albums) {
  std::vector<album_shape> out;
  for (const auto& [id, shape] : albums) out.push_back(shape);
  std::sort(out.begin(), out.end(), [](const album_shape& a, const album_shape& b) {
    return std::tie(a.artist, a.title, a.folder) < std::tie(b.artist, b.title, b.folder);
  });
  return out;
}

TEST(PlayerRescan, FilesWithoutAnAlbumTagMakeAnAlbumOfTheirFolder) {
  temp_dir music, index;
  const std::string root = music.path();
  fs::create_directories(root + "/Downloads");
  fs::create_directories(root + "/Other/Downloads");
  struct file_case {
    std::string path, artist, album;  // "" artist and album: no tags at all
  };
  const file_case files[] = {
      {"loose.wav", "", ""},
      {"Downloads/a.mp3", "", ""},
      {"Downloads/b.flac", "", ""},
      {"Other/Downloads/c.ogg", "", ""},  // another folder of the same name
      {"Other/d.mp3", "Ana", ""},
      {"Other/e.mp3", "Bo", ""},       // the same folder, another artist
      {"Other/f.mp3", "Ana", "Real"},  // an album tag groups across folders
      {"Downloads/g.mp3", "Ana", "Real"},
  };
  for (const file_case& f : files) {
    encode_tone(root + "/" + f.path);
    if (!f.artist.empty())
      tag_file(root + "/" + f.path, {"t", f.artist, f.album, "", "", 1, 0, 0, ""});
  }
  const std::string root_name = fs::path(root).filename();
  const std::vector<album_shape> expected = {
      {"", "", "Downloads", 2}, {"", "", "Downloads", 1}, {"", "", root_name, 1},
      {"Ana", "", "Other", 1},  {"Ana", "Real", "", 2},   {"Bo", "", "Other", 1},
  };
  const player::player_settings settings{{root}, index.path() + "/tamsel"};
  std::map<int64_t, album_shape> before;
  {
    player::library lib(settings, nullptr);
    std::string err;
    ASSERT_TRUE(lib.start(&err)) << err;
    ASSERT_TRUE(wait_for_scan_end(lib));
    before = albums_by_id(lib);
    EXPECT_EQ(shapes(before), expected);
  }
  // Restarted: the same albums under the same ids. Then f.mp3 loses its
  // album tag and joins d.mp3's folder album.
  player::library lib(settings, nullptr);
  std::string err;
  ASSERT_TRUE(lib.start(&err)) << err;
  ASSERT_TRUE(wait_for_scan_end(lib));
  EXPECT_EQ(albums_by_id(lib), before);
  tag_file(root + "/Other/f.mp3", {"t", "Ana", "", "", "", 1, 0, 0, ""});
  lib.request_rescan();
  ASSERT_TRUE(wait_for_scan_end(lib));
  const auto after = albums_by_id(lib);
  std::vector<album_shape> moved = expected;
  moved[3].tracks = 2;  // Ana's folder album
  moved[4].tracks = 1;  // Real
  EXPECT_EQ(shapes(after), moved);
  for (const auto& [id, shape] : before) {
    // The folder album that grew kept its id.
    if (shape.artist == "Ana" && shape.folder == "Other") {
      EXPECT_EQ(after.at(id).tracks, 2);
    }
  }
}

// Several music folders: a folder inside another (or the same one by
// another name) is indexed once; a folder missing at a scan (an unplugged
// disk) keeps its tracks, unavailable, with their ids, until it is back; a
// folder taken out of the list drops its tracks; the list changes while the
// library runs.
TEST(PlayerRescan, SeveralMusicFolders) {
  temp_dir root, index;
  const std::string a = root.path() + "/a", b = root.path() + "/disk/b";
  fs::create_directories(a + "/sub");
  fs::create_directories(b);
  make_track(a + "/1.flac", "A1");
  make_track(a + "/sub/2.mp3", "A2");
  make_track(b + "/3.ogg", "B3");
  fs::create_directory_symlink(a, root.path() + "/link to a");
  player::library lib({{a, a + "/sub/", b, root.path() + "/link to a"}, index.path()}, nullptr);
  std::string err;
  ASSERT_TRUE(lib.start(&err)) << err;
  ASSERT_TRUE(wait_for_scan_end(lib));
  const std::map<std::string, int64_t> ids = ids_by_title(lib);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(lib.counts().tracks, 3);

  const auto available = [&](const std::string& title) {
    auto track = lib.readers().borrow()->track(ids.at(title));
    return track.has_value() && track->available;
  };
  // Unplugged: kept, unavailable, the others as they were.
  fs::rename(root.path() + "/disk", root.path() + "/away");
  lib.request_rescan();
  ASSERT_TRUE(wait_for_scan_end(lib));
  EXPECT_EQ(ids_by_title(lib), ids);
  EXPECT_FALSE(available("B3"));
  EXPECT_TRUE(available("A1"));
  // Back: available again, the same ids.
  fs::rename(root.path() + "/away", root.path() + "/disk");
  lib.request_rescan();
  ASSERT_TRUE(wait_for_scan_end(lib));
  EXPECT_EQ(ids_by_title(lib), ids);
  EXPECT_TRUE(available("B3"));

  // Taken out of the list: its tracks go; put back, they come again.
  lib.set_music_dirs({a});
  ASSERT_TRUE(wait_for_scan_end(lib));
  EXPECT_EQ(ids_by_title(lib).count("B3"), 0u);
  EXPECT_EQ(lib.counts().tracks, 2);
  lib.set_music_dirs({a, b});
  ASSERT_TRUE(wait_for_scan_end(lib));
  EXPECT_EQ(ids_by_title(lib).size(), 3u);
  EXPECT_EQ(ids_by_title(lib).at("A1"), ids.at("A1"));
}

TEST(PlayerRescan, AMissingMusicDirIsReportedNotAnError) {
  temp_dir parent;
  const std::string music = parent.path() + "/not yet";
  player_server server(music);
  ASSERT_TRUE(server.wait_for_scan());
  json library = server.get_json("/api/library");
  EXPECT_EQ(library.at("music_dir"), music);
  EXPECT_EQ(library.at("music_dir_exists"), false);
  EXPECT_EQ(library.at("tracks"), 0);

  fs::create_directories(music);
  make_track(music + "/a.flac", "First");
  ASSERT_EQ(server.request("POST", "/api/rescan").status, 202);
  EXPECT_TRUE(server.wait_for_library(
      [](const json& l) { return l.at("music_dir_exists") == true && l.at("tracks") == 1; }));
}

}  // namespace
}  // namespace tamsel::test
