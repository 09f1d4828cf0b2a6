// Browsing by genre and year: GET /api/genres and /api/years, and the genre=
// and year= filters of the track and album lists, against a fixture library
// where an album mixes genres, an album's tracks have different years, a
// genre needs percent-encoding and another sorts by Unicode, not by bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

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
      {"genre=jazz", {"Três", "Night", "Day"}, {"Azul", "Blue"}},  // case aside
      {"genre=JAZZ", {"Três", "Night", "Day"}, {"Azul", "Blue"}},
      {"genre=Jaz", {}, {}},
      {"genre=", {"loose track"}, {""}},  // without a genre
      {"genre=R%26B", {"Dune"}, {"Ébène"}},
      {"genre=%C3%84gyptisch", {"Onde"}, {"Ébène"}},
      {"genre=A%CC%88gyptisch", {"Onde"}, {"Ébène"}},  // another spelling of the same text
      {"genre=%C3%A4GYPTISCH", {"Onde"}, {"Ébène"}},
      {"genre=Agyptisch", {}, {}},  // accents count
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

// q= narrows the genres and the years as the search box does: a genre by
// the start of its words, case and accents aside; a year by its number, the
// start of it, or its decade.
TEST_F(PlayerBrowseTest, GenresAndYearsAnswerASearch) {
  struct search_case {
    std::string q;
    std::vector<std::string> genres;
    std::vector<int64_t> years;
  };
  const std::vector<std::string> all_genres = {"", "Ägyptisch", "Fado", "Jazz", "R&B"};
  const search_case table[] = {
      {"jaz", {"Jazz"}, {}},
      {"JAZZ", {"Jazz"}, {}},
      {"azz", {}, {}},
      {"agy", {"Ägyptisch"}, {}},
      {"%C3%84GY", {"Ägyptisch"}, {}},
      {"b", {"R&B"}, {}},
      {"r%26b", {"R&B"}, {}},
      {"fado%20jazz", {}, {}},  // every word in one genre
      {"", all_genres, {0, 2019, 2020, 2021}},
      {"%20%20", all_genres, {0, 2019, 2020, 2021}},
      {"%22", all_genres, {}},  // nothing to search for in a genre; no year
      {"%FF", all_genres, {}},  // not UTF-8: U+FFFD, no letter
      {"2020", {}, {2020}},
      {"202", {}, {2020, 2021}},
      {"2020s", {}, {2020, 2021}},
      {"2010S", {}, {2019}},
      {"20", {}, {2019, 2020, 2021}},
      {"%202019%20", {}, {2019}},
      {"199", {}, {}},
      {"0", {}, {}},  // the songs without a year are no year searched for
      {"2020s%20x", {}, {}},
      {"-2020", {}, {}},
      {"s", {}, {}},
      {"0s", {}, {}},
  };
  for (const search_case& c : table) {
    SCOPED_TRACE(c.q);
    const json genres = get("/api/genres?q=" + c.q);
    EXPECT_EQ(names(genres, "genres", "name"), c.genres);
    EXPECT_EQ(genres.value("total", -1), static_cast<int64_t>(c.genres.size()));
    std::vector<int64_t> years;
    const json found = get("/api/years?q=" + c.q);
    for (const json& y : found.at("years")) years.push_back(y.at("year"));
    EXPECT_EQ(years, c.years);
  }
  // The counts are the genre's, and pages are of the genres found.
  EXPECT_EQ(get("/api/genres?q=jazz").at("genres"),
            json::parse(R"([{"name": "Jazz", "track_count": 3, "album_count": 2}])"));
  const json page = get("/api/genres?q=a&limit=1&offset=0");  // Ägyptisch (Fado: no word "a")
  EXPECT_EQ(page.at("total"), 1);
  EXPECT_EQ(get("/api/genres?q=a&offset=1").at("genres"), json::array());
  EXPECT_EQ(get("/api/years?q=2021").at("years"),
            json::parse(R"([{"year": 2021, "track_count": 1, "album_count": 1}])"));
  for (const char* list : {"/api/genres", "/api/years"}) {
    SCOPED_TRACE(list);
    for (const std::string& q : {std::string(513, 'a'), std::string("%ZZ"), std::string("a%00")}) {
      const http_reply reply = server_->get(std::string(list) + "?q=" + q);
      EXPECT_EQ(reply.status, 400);
      EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error")) << reply.body;
    }
    EXPECT_EQ(server_->get(std::string(list) + "?q=" + std::string(512, 'a')).status, 200);
  }
}

// A song of an album made of a folder's untagged files shows the folder's
// name as its album, is found by it and sorts by it.
TEST_F(PlayerBrowseTest, ASongOfAFolderAlbumShowsTheFoldersName) {
  const json found = get("/api/tracks?q=loose");
  ASSERT_EQ(found.at("total"), 1);
  const json track = found.at("tracks").at(0);
  EXPECT_EQ(track.at("album"), "Loose");
  const json album = get("/api/albums/" + std::to_string(track.at("album_id").get<int64_t>()));
  EXPECT_EQ(album.at("title"), "");
  EXPECT_EQ(album.at("folder"), "Loose");
  EXPECT_EQ(album.at("tracks").at(0).at("album"), "Loose");
  // By album: Azul, Blue, Ébène, Loose.
  EXPECT_EQ(names(get("/api/tracks?sort=album"), "tracks", "album"),
            (std::vector<std::string>{"Azul", "Azul", "Azul", "Blue", "Blue", "Ébène", "Ébène",
                                      "Loose"}));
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

// Genres that differ only in case (or in how a letter is encoded) are one:
// listed once, spelt as most of its songs spell it (byte for byte),
// counting all of them;
// the filters take any spelling. Each song keeps its own spelling.
TEST(PlayerGenres, GenresThatDifferInCaseAreOne) {
  temp_dir music;
  struct file {
    std::string path;
    std::vector<std::string> genres;
  };
  const file files[] = {
      {"A/1.flac", {"Rock"}},
      {"A/2.flac", {"rock"}},
      {"B/3.flac", {"ROCK"}},
      {"B/4.flac", {"Rock", "rock"}},     // one genre named twice: counted once
      {"C/5.flac", {"\xc3\x89lectro"}},   // Électro
      {"C/6.flac", {"\xc3\xa9lectro"}},   // électro, as most spell it
      {"D/7.flac", {"e\xcc\x81lectro"}},  // électro, decomposed: the same genre
      {"D/8.flac", {"Electro"}},          // no accent: another genre
      {"D/9.flac", {"\xc3\xa9lectro"}},
  };
  for (const file& f : files) {
    const std::string path = music.path() + "/" + f.path;
    fs::create_directories(fs::path(path).parent_path());
    encode_tone(path, 4);
    tag_file(path, {f.path, "Ann", f.path.substr(0, 1), "Ann", "", 1, 0, 2000, ""});
    set_tag_values(path, "GENRE", f.genres);
  }
  player_server server(music.path());
  ASSERT_TRUE(server.wait_for_library([](const json& l) { return l.at("tracks") == 9; }));

  const json expected = json::parse(R"([
    {"name": "Electro", "track_count": 1, "album_count": 1},
    {"name": "\u00e9lectro", "track_count": 4, "album_count": 2},
    {"name": "Rock", "track_count": 4, "album_count": 2}])");
  EXPECT_EQ(server.get_json("/api/genres").at("genres"), expected);
  EXPECT_EQ(server.get_json("/api/genres?q=ELEC").at("total"), 2);

  struct filter_case {
    std::string genre;
    std::vector<std::string> titles;
  };
  const filter_case table[] = {
      {"rock", {"A/1.flac", "A/2.flac", "B/3.flac", "B/4.flac"}},
      {"Rock", {"A/1.flac", "A/2.flac", "B/3.flac", "B/4.flac"}},
      {"rOcK", {"A/1.flac", "A/2.flac", "B/3.flac", "B/4.flac"}},
      {"%C3%89LECTRO", {"C/5.flac", "C/6.flac", "D/7.flac", "D/9.flac"}},
      {"E%CC%81lectro", {"C/5.flac", "C/6.flac", "D/7.flac", "D/9.flac"}},
      {"electro", {"D/8.flac"}},
      {"roc", {}},
  };
  for (const filter_case& c : table) {
    SCOPED_TRACE(c.genre);
    const json list = server.get_json("/api/tracks?sort=title&genre=" + c.genre);
    std::vector<std::string> titles;
    for (const json& t : list.at("tracks")) titles.push_back(t.at("title"));
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(server.get_json("/api/tracks/ids?genre=" + c.genre).at("total"), c.titles.size());
    std::set<std::string> albums;
    for (const std::string& title : c.titles) albums.insert(title.substr(0, 1));
    EXPECT_EQ(server.get_json("/api/albums?genre=" + c.genre).at("total"), albums.size());
  }
  const json two = server.get_json("/api/tracks?q=2.flac").at("tracks").at(0);
  EXPECT_EQ(two.at("genres"), json::parse(R"(["rock"])"));
}

}  // namespace
}  // namespace tamsel::test
