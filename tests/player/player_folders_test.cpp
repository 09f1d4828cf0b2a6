// The folder view over two music folders: the tree (folders first, then
// songs, in the names' order), a folder's songs as one list, paths outside
// the music folders refused, and a music folder unplugged and back.
#include <gtest/gtest.h>

#include <filesystem>

#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Percent-encodes every byte except letters, digits and / - _ . so that paths fit in a query. For
// example, "Música/Album 2" becomes "M%C3%BAsica/Album%202", with ú sent as its two UTF-8 bytes.
std::string encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      // Four bytes hold the '%', two hex digits and the terminating zero.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// One server is shared by the whole suite, built once in SetUpTestSuite. The statics are heap
// pointers that the tests read.
class PlayerFoldersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir;
    // The first folder's name has a non-ASCII letter, so its paths go through the encoding as
    // multi-byte UTF-8.
    first_ = new std::string(root_->path() + "/Música");
    second_ = new std::string(root_->path() + "/disk/More");
    // Five songs go in the first folder and one in the second. Album 2 and Album 10 test numeric
    // ordering, and Alpha and zeta test ordering across letter case.
    const std::map<std::string, std::string> files = {
        {*first_ + "/Artist/Album 10/b.flac", "Ten B"},
        {*first_ + "/Artist/Album 10/a.mp3", "Ten A"},
        {*first_ + "/Artist/Album 2/x.ogg", "Two X"},
        {*first_ + "/zeta.mp3", "Zeta"},
        {*first_ + "/Alpha.flac", "Alpha"},
        {*second_ + "/y.ogg", "Why"},
    };
    for (const auto& [path, title] : files) {
      fs::create_directories(fs::path(path).parent_path());
      // Four buffers of 1024 samples keep each file short.
      encode_tone(path, 4);
      // Fields in declaration order: title, artist, album, album_artist, genre, track, disc, year,
      // cover.
      tag_file(path, {title, "Artist", "", "", "", 0, 0, 0, ""});
    }
    // The second folder comes in through extra config, and the first through MUSIC_DIR.
    server_ = new player_server(*first_, "", "MUSIC_DIRS = [\"" + *second_ + "\"]\n");
    // The wait lasts until all six files are indexed, so the id lookup below sees every one of
    // them.
    ASSERT_TRUE(server_->wait_for_library([](const json& l) { return l.at("tracks") == 6; }));
    const json tracks = server_->get_json("/api/tracks?limit=100");
    // Ids are keyed by title, which is unique among the six files; the tests look songs up by
    // title.
    for (const json& t : tracks.at("tracks"))
      (*ids_)[t.at("title").get<std::string>()] = t.at("id");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }
  static json folder(const std::string& path) {
    return server_->get_json("/api/folders?path=" + encoded(path));
  }
  static std::vector<std::string> names(const json& list, const char* key) {
    std::vector<std::string> out;
    for (const json& entry : list) out.push_back(entry.at(key));
    return out;
  }

  static inline temp_dir* root_ = nullptr;
  static inline std::string *first_ = nullptr, *second_ = nullptr;
  static inline player_server* server_ = nullptr;
  // Allocated at static initialization and never freed, like the other statics of the suite.
  static inline std::map<std::string, int64_t>* ids_ = new std::map<std::string, int64_t>;
};

TEST_F(PlayerFoldersTest, TheTreeListsFoldersThenSongsInTheNamesOrder) {
  const json top = server_->get_json("/api/folders");
  EXPECT_TRUE(top.at("path").is_null());
  EXPECT_EQ(names(top.at("folders"), "path"), (std::vector<std::string>{*first_, *second_}));
  EXPECT_EQ(names(top.at("folders"), "name"), (std::vector<std::string>{"Música", "More"}));
  // The track count includes songs in nested folders: 3 under Artist plus Alpha and zeta.
  EXPECT_EQ(top.at("folders").at(0).at("track_count"), 5);
  EXPECT_EQ(top.at("folders").at(1).at("available"), true);

  const json music = folder(*first_ + "/");
  EXPECT_EQ(music.at("path"), *first_);
  EXPECT_TRUE(music.at("parent").is_null());  // a music folder: its parent is not shown
  EXPECT_EQ(names(music.at("folders"), "name"), std::vector<std::string>{"Artist"});
  EXPECT_EQ(music.at("folders").at(0).at("track_count"), 3);
  EXPECT_EQ(names(music.at("tracks"), "file"),
            (std::vector<std::string>{"Alpha.flac", "zeta.mp3"}));
  EXPECT_EQ(music.at("tracks").at(0).at("available"), true);

  const json artist = folder(*first_ + "/Artist");
  EXPECT_EQ(artist.at("parent"), *first_);
  EXPECT_EQ(names(artist.at("folders"), "name"),
            (std::vector<std::string>{"Album 2", "Album 10"}));  // numbers in numeric order
  EXPECT_TRUE(artist.at("tracks").empty());
  EXPECT_TRUE(folder(*first_ + "/Nothing here").at("folders").empty());

  // A folder plays as one list: each folder's folders before its songs.
  const json ids = server_->get_json("/api/folders/tracks/ids?path=" + encoded(*first_));
  std::vector<int64_t> want;
  // Expected order: Album 2 before Album 10, a.mp3 before b.flac inside Album 10, then the top
  // folder's own songs, since each folder's subfolders come before its songs.
  for (const char* title : {"Two X", "Ten A", "Ten B", "Alpha", "Zeta"})
    want.push_back(ids_->at(title));
  EXPECT_EQ(ids.at("ids").get<std::vector<int64_t>>(), want);
}

TEST_F(PlayerFoldersTest, PathsOutsideTheMusicFoldersAreRefused) {
  // Dot segments, a doubled slash, the parent root, a sibling sharing the folder's name as a
  // prefix, empty, NUL and absent paths must all give 400 with an error.
  const std::string targets[] = {
      "/api/folders?path=" + encoded(*first_ + "/.."),
      "/api/folders?path=" + encoded(*first_ + "/../disk/More"),
      "/api/folders?path=" + encoded(*first_ + "/./Artist"),
      "/api/folders?path=" + encoded(*first_ + "//Artist"),
      "/api/folders?path=" + encoded(root_->path()),
      "/api/folders?path=" + encoded(*first_ + "-not"),
      "/api/folders?path=/etc",
      "/api/folders?path=/",
      "/api/folders?path=relative/path",
      "/api/folders?path=",
      "/api/folders?path=%00",
      "/api/folders/tracks/ids",
      "/api/folders/tracks/ids?path=/etc",
      "/api/folders/tracks/ids?path=" + encoded(*first_ + "/.."),
  };
  for (const std::string& target : targets) {
    const http_reply reply = server_->get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error")) << target;
  }
}

// A music folder unplugged: its songs stay, unavailable, and are left out
// of what a folder plays; plugged back, they are as before.
TEST_F(PlayerFoldersTest, AnUnpluggedFolderKeepsItsSongsUnavailable) {
  const std::string why = "/api/tracks/" + std::to_string(ids_->at("Why"));
  // Renaming "disk" away removes the whole second music folder without deleting its files.
  fs::rename(root_->path() + "/disk", root_->path() + "/away");
  ASSERT_EQ(server_->request("POST", "/api/rescan").status, 202);
  // Six tracks are still expected: the unplugged song stays in the index, marked unavailable.
  ASSERT_TRUE(server_->wait_for_library([](const json& l) { return l.at("tracks") == 6; }));
  EXPECT_EQ(server_->get_json(why).at("available"), false);
  EXPECT_EQ(server_->get_json("/api/folders").at("folders").at(1).at("available"), false);
  EXPECT_TRUE(
      server_->get_json("/api/folders/tracks/ids?path=" + encoded(*second_)).at("ids").empty());
  const json library = server_->get_json("/api/library");
  EXPECT_EQ(library.at("music_dirs").at(1).at("exists"), false);

  // Renaming the folder back before the rescan restores the original layout for the checks below.
  fs::rename(root_->path() + "/away", root_->path() + "/disk");
  ASSERT_EQ(server_->request("POST", "/api/rescan").status, 202);
  ASSERT_TRUE(server_->wait_for_library([](const json& l) { return l.at("tracks") == 6; }));
  EXPECT_EQ(server_->get_json(why).at("available"), true);
  EXPECT_EQ(server_->get_json("/api/folders/tracks/ids?path=" + encoded(*second_)).at("ids"),
            json::array({ids_->at("Why")}));
}

}  // namespace
}  // namespace tamsel::test
