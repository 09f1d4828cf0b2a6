// Browsing by genre and year: GET /api/genres and /api/years, and the genre=
// and year= filters of the track and album lists, against a fixture library
// where an album mixes genres, an album's tracks have different years, a
// genre needs percent-encoding and another sorts by Unicode, not by bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PlayerBrowseTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    music_ = new temp_dir;
    const std::string root = music_->path();
    struct file {
      std::string path;
      fixture_tags tags;
    };
    const file files[] = {
        {"Ana/Azul/1.flac", {"Um", "Ana", "Azul", "", "Fado", 1, 0, 2019, ""}},
        {"Ana/Azul/2.flac", {"Dois", "Ana", "Azul", "", "Fado", 2, 0, 2019, ""}},
        {"Ana/Azul/3.flac", {"Três", "Ana", "Azul", "", "Jazz", 3, 0, 2019, ""}},
        {"Bo/Blue/1.flac", {"Night", "Bo", "Blue", "", "Jazz", 1, 0, 2021, ""}},
        {"Bo/Blue/2.flac", {"Day", "Bo", "Blue", "", "Jazz", 2, 0, 2020, ""}},
        {"Bo/Ebene/1.flac", {"Onde", "Bo", "Ébène", "", "Ägyptisch", 1, 0, 2020, ""}},
        {"Bo/Ebene/2.flac", {"Dune", "Bo", "Ébène", "", "R&B", 2, 0, 2020, ""}},
    };
    for (const file& f : files) {
      const std::string path = root + "/" + f.path;
      fs::create_directories(fs::path(path).parent_path());
      encode_tone(path, 4);
      tag_file(path, f.tags);
    }
    fs::create_directories(root + "/Loose");
    encode_tone(root + "/Loose/loose track.flac", 4);  // no tags: no genre, no year

    server_ = new player_server(root);
    ASSERT_NE(server_->port(), 0);
    ASSERT_TRUE(server_->wait_for_scan());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete music_;
  }

  static json get(const std::string& target) { return server_->get_json(target); }

  static std::vector<std::string> names(const json& list, const char* key, const char* field) {
    std::vector<std::string> out;
    if (!list.is_object()) {
      ADD_FAILURE() << "not a JSON object";
      return out;
    }
    for (const json& item : list.at(key)) out.push_back(item.at(field));
    return out;
  }

  static int64_t album_id(const std::string& title) {
    const json albums = get("/api/albums");
    for (const json& a : albums.at("albums")) {
      if (a.at("title") == title) return a.at("id");
    }
    ADD_FAILURE() << "no album " << title;
    return 0;
  }

  static temp_dir* music_;
  static player_server* server_;
};

temp_dir* PlayerBrowseTest::music_ = nullptr;
player_server* PlayerBrowseTest::server_ = nullptr;

TEST_F(PlayerBrowseTest, GenresAreListedInUnicodeOrderWithTheirCounts) {
  const json genres = get("/api/genres");
  ASSERT_TRUE(genres.is_object());
  EXPECT_EQ(genres.at("total"), 5);
  // "" is the tracks without a genre; "Ägyptisch" sorts with the A's.
  const json expected = json::parse(R"([
    {"name": "", "track_count": 1, "album_count": 1},
    {"name": "Ägyptisch", "track_count": 1, "album_count": 1},
    {"name": "Fado", "track_count": 2, "album_count": 1},
    {"name": "Jazz", "track_count": 3, "album_count": 2},
    {"name": "R&B", "track_count": 1, "album_count": 1}])");
  EXPECT_EQ(genres.at("genres"), expected);

  // Pages of the same list.
  const json page = get("/api/genres?offset=1&limit=2");
  EXPECT_EQ(page.at("total"), 5);
  EXPECT_EQ(page.at("offset"), 1);
  EXPECT_EQ(names(page, "genres", "name"), (std::vector<std::string>{"Ägyptisch", "Fado"}));
  EXPECT_TRUE(get("/api/genres?offset=9").at("genres").empty());
}

TEST_F(PlayerBrowseTest, YearsCountTheTracksAndTheAlbumsOfEachYear) {
  // An album's year is the latest of its tracks': Blue (2020 and 2021) is an
  // album of 2021, though one of its tracks is of 2020.
  const json expected = json::parse(R"([
    {"year": 0, "track_count": 1, "album_count": 1},
    {"year": 2019, "track_count": 3, "album_count": 1},
    {"year": 2020, "track_count": 3, "album_count": 1},
    {"year": 2021, "track_count": 1, "album_count": 1}])");
  EXPECT_EQ(get("/api/years").at("years"), expected);
}

// Each genre's and year's counts are what its filters give: the lists, their
// totals and their ids agree.
TEST_F(PlayerBrowseTest, CountsAgreeWithTheFilters) {
  auto check = [](const std::string& filter, int64_t tracks, int64_t albums) {
    SCOPED_TRACE(filter);
    const json list = get("/api/tracks?" + filter);
    ASSERT_TRUE(list.is_object());
    EXPECT_EQ(list.at("total"), tracks);
    EXPECT_EQ(list.at("tracks").size(), static_cast<size_t>(tracks));
    std::vector<int64_t> page_ids;
    for (const json& t : list.at("tracks")) page_ids.push_back(t.at("id"));
    EXPECT_EQ(get("/api/tracks/ids?" + filter).at("ids"), json(page_ids));
    EXPECT_EQ(get("/api/albums?" + filter).at("total"), albums);
  };
  auto encode = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
    return out;
  };
  const json genres = get("/api/genres"), years = get("/api/years");
  for (const json& g : genres.at("genres")) {
    check("genre=" + encode(g.at("name")), g.at("track_count"), g.at("album_count"));
  }
  for (const json& y : years.at("years")) {
    const int64_t year = y.at("year");
    check("year=" + std::to_string(year), y.at("track_count"), y.at("album_count"));
  }
}

TEST_F(PlayerBrowseTest, FiltersCombineWithSearchSortArtistAndAlbum) {
  struct filter_case {
    std::string query;
    std::vector<std::string> tracks;  // titles, in order
    std::vector<std::string> albums;  // titles, in order
  };
  const std::string azul = std::to_string(album_id("Azul"));
  const filter_case table[] = {
      // The default order: by artist, album, track.
      {"genre=Jazz", {"Três", "Night", "Day"}, {"Azul", "Blue"}},
      {"genre=jazz", {}, {}},  // exact: case counts
      {"genre=Jaz", {}, {}},
      {"genre=", {"loose track"}, {""}},  // without a genre
      {"genre=R%26B", {"Dune"}, {"Ébène"}},
      {"genre=%C3%84gyptisch", {"Onde"}, {"Ébène"}},
      {"genre=A%CC%88gyptisch", {}, {}},  // another spelling of the same text
      {"genre=Jazz'%20OR%20'1'='1", {}, {}},
      // A track's year for tracks, an album's for albums.
      {"year=2020", {"Day", "Onde", "Dune"}, {"Ébène"}},
      {"year=2021", {"Night"}, {"Blue"}},
      {"year=0", {"loose track"}, {""}},
      {"year=1999", {}, {}},
      {"year=02019", {"Um", "Dois", "Três"}, {"Azul"}},
      {"genre=Jazz&year=2020", {"Day"}, {}},
      {"genre=Jazz&year=2021", {"Night"}, {"Blue"}},
      {"genre=Fado&year=2021", {}, {}},
      {"genre=Jazz&artist=Bo", {"Night", "Day"}, {"Blue"}},
      {"genre=Jazz&q=night", {"Night"}, {}},  // album search matches album names
      {"genre=Jazz&q=blue", {"Night", "Day"}, {"Blue"}},
      {"genre=Jazz&sort=title", {"Day", "Night", "Três"}, {"Azul", "Blue"}},
      {"genre=Jazz&sort=-year", {"Night", "Day", "Três"}, {"Blue", "Azul"}},
      {"year=2020&sort=-title", {"Onde", "Dune", "Day"}, {"Ébène"}},
      {"genre=Jazz&limit=1&offset=1", {"Night"}, {"Blue"}},
  };
  for (const filter_case& c : table) {
    SCOPED_TRACE(c.query);
    const json tracks = get("/api/tracks?" + c.query);
    EXPECT_EQ(names(tracks, "tracks", "title"), c.tracks);
    const json albums = get("/api/albums?" + c.query);
    EXPECT_EQ(names(albums, "albums", "title"), c.albums);
  }
  // With an album's id (tracks only).
  EXPECT_EQ(names(get("/api/tracks?genre=Jazz&album_id=" + azul), "tracks", "title"),
            std::vector<std::string>{"Três"});
  EXPECT_EQ(get("/api/tracks/ids?genre=Fado&album_id=" + azul).at("total"), 2);
}

TEST_F(PlayerBrowseTest, BadValuesAreRefused) {
  const char* bad[] = {
      "year=",           "year=abc", "year=-1",   "year=20.5", "year=%2B2020",      "year=2020%20",
      "year=4294967296", "year=1e3", "genre=%ZZ", "year=%ZZ",  "genre=Jazz&year=x", "genre=%00",
  };
  for (const char* query : bad) {
    for (const char* list : {"/api/tracks?", "/api/tracks/ids?", "/api/albums?"}) {
      const std::string target = std::string(list) + query;
      const http_reply reply = server_->get(target);
      EXPECT_EQ(reply.status, 400) << target;
      const json body = json::parse(reply.body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body.contains("error")) << target << ": " << reply.body;
    }
  }
  EXPECT_EQ(server_->get("/api/tracks?year=4294967295").status, 200);
  // A lookup by id takes no filter.
  EXPECT_EQ(server_->get("/api/tracks?ids=1&genre=Jazz").status, 400);
  EXPECT_EQ(server_->get("/api/tracks?ids=1&year=2020").status, 400);
  for (const char* target :
       {"/api/genres?limit=0", "/api/genres?offset=-1", "/api/genres?limit=x"}) {
    EXPECT_EQ(server_->get(target).status, 400) << target;
  }
  for (const char* target : {"/api/genres", "/api/years"}) {
    EXPECT_EQ(server_->request("POST", target).status, 405) << target;
    EXPECT_EQ(server_->get(std::string(target) + "/x").status, 404) << target;
  }
}

// A tag of several genres puts its track in each of them, in every format
// that holds several; several artists show joined.
TEST(PlayerGenres, ATrackIsInEveryGenreItNames) {
  temp_dir music;
  struct file {
    std::string name;
    std::vector<std::string> genres;
  };
  const file files[] = {
      {"a.flac", {"Rock", "Pop"}},  // Vorbis comments: a field each
      {"b.mp3", {"Rock"}},          // ID3v2.4: values in one frame
      {"c.ogg", {"Pop", "Jazz"}},   // Vorbis comments in Ogg
      {"d.m4a", {"Jazz", "Rock"}},  // MP4: a list
      {"e.opus", {}},               // none
  };
  for (const file& f : files) {
    const std::string path = music.path() + "/" + f.name;
    encode_tone(path, 4);
    tag_file(path, {f.name, "Ann", "Album", "Ann", "", 1, 0, 2000, ""});
    if (!f.genres.empty()) set_tag_values(path, "GENRE", f.genres);
  }
  set_tag_values(music.path() + "/a.flac", "ARTIST", {"Ann", "Bob"});
  player_server server(music.path());
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 5; }));

  const json expected = json::parse(R"([
    {"name": "", "track_count": 1, "album_count": 1},
    {"name": "Jazz", "track_count": 2, "album_count": 1},
    {"name": "Pop", "track_count": 2, "album_count": 1},
    {"name": "Rock", "track_count": 3, "album_count": 1}])");
  EXPECT_EQ(server.get_json("/api/genres").at("genres"), expected);
  struct filter_case {
    std::string genre;
    std::vector<std::string> titles;
  };
  const filter_case table[] = {
      {"Rock", {"a.flac", "b.mp3", "d.m4a"}},
      {"Pop", {"a.flac", "c.ogg"}},
      {"Jazz", {"c.ogg", "d.m4a"}},
      {"", {"e.opus"}},
      {"Rock%2C%20Pop", {}},  // the values shown joined are no genre
      {"Rock%20Pop", {}},
  };
  for (const filter_case& c : table) {
    SCOPED_TRACE(c.genre);
    const json list = server.get_json("/api/tracks?sort=title&genre=" + c.genre);
    std::vector<std::string> titles;
    for (const json& t : list.at("tracks")) titles.push_back(t.at("title"));
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(server.get_json("/api/albums?genre=" + c.genre).at("total"),
              c.titles.empty() ? 0 : 1);
  }
  const json a = server.get_json("/api/tracks?q=a.flac").at("tracks").at(0);
  EXPECT_EQ(a.at("genre"), "Rock, Pop");
  EXPECT_EQ(a.at("genres"), json::parse(R"(["Rock", "Pop"])"));
  EXPECT_EQ(a.at("artist"), "Ann, Bob");
  EXPECT_EQ(server.get_json("/api/tracks?q=e.opus").at("tracks").at(0).at("genres"), json::array());
}

}  // namespace
}  // namespace tamsel::test
