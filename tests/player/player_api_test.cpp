// The player's HTTP API against a small fixture library: two albums (one
// with an embedded cover, one with folder.jpg), a track in each format, a
// corrupt file, an untagged file, names with spaces and non-ASCII letters.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one music folder and one player_server for the whole suite; every test reads the same
// server, so the counts each test expects hold only while the library stays as setup wrote it,
// which is why the rescan test waits for its scan to end.
class PlayerApiTest : public testing::Test {
 protected:
  // Runs once before any test: writes the albums and stray files, then starts the server on that
  // folder and waits until its first scan is done.
  static void SetUpTestSuite() {
    // Raw pointers keep the folder, cover bytes and server alive from suite setup until suite
    // teardown.
    music_ = new temp_dir;
    const std::string root = music_->path();
    cover_ = new std::string(tiny_jpeg());
    // Every cover comparison rests on these bytes, so an empty image stops setup at once.
    ASSERT_FALSE(cover_->empty());

    const std::string luz = root + "/Ana Nóbrega/Luz";
    fs::create_directories(luz);
    encode_tone(luz + "/01 Intro.flac");
    // The fields go title, artist, album, album artist, genre, track, disc, year and cover bytes,
    // as the tag table in the tracks test matches them; only this track embeds a cover, which
    // gives Luz its cover.
    tag_file(luz + "/01 Intro.flac",
             {"Intro", "Ana Nóbrega", "Luz", "Ana Nóbrega", "Fado", 1, 1, 2019, *cover_});
    encode_tone(luz + "/02 Mar salgado.mp3");
    tag_file(luz + "/02 Mar salgado.mp3",
             {"Mar Salgado", "Ana Nóbrega", "Luz", "", "Fado", 2, 1, 2019, ""});
    encode_tone(luz + "/03 Noite.m4a");
    // Noite is track 1 on disc 2, so in album order it comes after Mar Salgado, track 2 on disc 1.
    tag_file(luz + "/03 Noite.m4a", {"Noite", "Ana Nóbrega", "Luz", "", "Fado", 1, 2, 2019, ""});

    const std::string echos = root + "/Zed Band - Échos";
    fs::create_directories(echos);
    encode_tone(echos + "/a.ogg");
    tag_file(echos + "/a.ogg", {"Échos du Nord", "Zed Band", "Échos", "", "Rock", 1, 0, 2021, ""});
    encode_tone(echos + "/b.opus");
    tag_file(echos + "/b.opus",
             {"Beyoncé Waltz", "Zed Band feat. Ny", "Échos", "Zed Band", "Rock", 2, 0, 2021, ""});
    encode_tone(echos + "/c.wav");
    // Coda's year 2020 is older than the other Échos tracks, which puts it first among them in
    // year order.
    tag_file(echos + "/c.wav", {"Coda", "Zed Band", "Échos", "", "Rock", 3, 0, 2020, ""});
    *folder_cover_ = std::string(*cover_) + "folder";
    write_file(echos + "/folder.jpg", *folder_cover_);

    fs::create_directories(root + "/Loose Ends");
    // This file has no tags at all, so its title comes from the file name and its album from its
    // folder.
    encode_tone(root + "/Loose Ends/untagged file.mp3");
    // Starts with the FLAC marker but holds nothing else a FLAC file needs, so the scan skips it
    // with a warning.
    write_file(root + "/broken.flac", "fLaC but nothing else that a FLAC file needs");
    write_file(root + "/notes.txt", "not music, not counted");

    // Constructing the server starts the scan; a port of 0 means it never came up.
    server_ = new player_server(root);
    ASSERT_NE(server_->port(), 0);
    ASSERT_TRUE(server_->wait_for_scan());
  }
  static void TearDownTestSuite() {
    // The server is deleted before the music folder it reads is removed.
    delete server_;
    delete music_;
    delete cover_;
  }

  static json get(const std::string& target) { return server_->get_json(target); }

  // The titles of a track list, in order.
  static std::vector<std::string> titles(const json& list) {
    std::vector<std::string> out;
    for (const json& t : list.at("tracks")) out.push_back(t.at("title"));
    return out;
  }

  static json track_titled(const std::string& title) {
    // A limit of 1000 fits the seven tracks on one page; a larger limit is refused, as the bad
    // parameters test shows.
    const json list = get("/api/tracks?limit=1000");
    for (const json& t : list.at("tracks")) {
      if (t.at("title") == title) return t;
    }
    // Records a failure without ending the test and returns an empty object, so callers reading
    // fields with value() get their defaults.
    ADD_FAILURE() << "no track " << title;
    return json::object();
  }

  static json album_titled(const std::string& title) {
    const json list = get("/api/albums");
    for (const json& a : list.at("albums")) {
      if (a.at("title") == title) return a;
    }
    ADD_FAILURE() << "no album " << title;
    return json::object();
  }

  static temp_dir* music_;
  static std::string* cover_;
  static std::string* folder_cover_;
  static player_server* server_;
};

temp_dir* PlayerApiTest::music_ = nullptr;
std::string* PlayerApiTest::cover_ = nullptr;
// Unlike the other statics this one is allocated at static initialization, so setup assigns into
// it instead of creating it.
std::string* PlayerApiTest::folder_cover_ = new std::string;
player_server* PlayerApiTest::server_ = nullptr;

TEST_F(PlayerApiTest, LibraryCountsWhatTheScanFound) {
  const json library = get("/api/library");
  EXPECT_EQ(library.at("music_dir"), music_->path());
  EXPECT_EQ(library.at("music_dir_exists"), true);
  EXPECT_EQ(library.at("scanning"), false);
  // Seven tracks: three in Luz, three in Échos and the untagged file.
  EXPECT_EQ(library.at("tracks"), 7);
  EXPECT_EQ(library.at("albums"), 3);   // Luz, Échos, and the untagged file's folder
  EXPECT_EQ(library.at("artists"), 3);  // Ana Nóbrega, Zed Band, ""
  EXPECT_EQ(library.at("skipped"), 1);  // broken.flac; notes.txt is no audio file
  // Eight files seen are the seven tracks and broken.flac; notes.txt and folder.jpg are not among
  // them.
  EXPECT_EQ(library.at("files_seen"), 8);
  EXPECT_EQ(library.at("files_done"), 8);
  // At most one warning line for the scan, naming the file skipped.
  const auto lines = server_->log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("broken.flac"), std::string::npos) << lines[0];
}

TEST_F(PlayerApiTest, TracksCarryTheirTagsInEveryFormat) {
  struct expected {
    std::string title, artist, album, album_artist, genre, format;
    int track, disc, year;
  };
  // Formats are named by codec, not by extension: m4a is aac and ogg is vorbis.
  const expected table[] = {
      {"Intro", "Ana Nóbrega", "Luz", "Ana Nóbrega", "Fado", "flac", 1, 1, 2019},
      {"Mar Salgado", "Ana Nóbrega", "Luz", "", "Fado", "mp3", 2, 1, 2019},
      {"Noite", "Ana Nóbrega", "Luz", "", "Fado", "aac", 1, 2, 2019},
      {"Échos du Nord", "Zed Band", "Échos", "", "Rock", "vorbis", 1, 0, 2021},
      {"Beyoncé Waltz", "Zed Band feat. Ny", "Échos", "Zed Band", "Rock", "opus", 2, 0, 2021},
      {"Coda", "Zed Band", "Échos", "", "Rock", "wav", 3, 0, 2020},
      // No tags: the file name is the title, its folder's name the album.
      {"untagged file", "", "Loose Ends", "", "", "mp3", 0, 0, 0},
  };
  for (const expected& e : table) {
    SCOPED_TRACE(e.title);
    const json t = track_titled(e.title);
    // The "?" and -1 defaults make a missing field fail the comparison instead of throwing.
    EXPECT_EQ(t.value("artist", "?"), e.artist);
    EXPECT_EQ(t.value("album", "?"), e.album);
    EXPECT_EQ(t.value("album_artist", "?"), e.album_artist);
    EXPECT_EQ(t.value("genre", "?"), e.genre);
    EXPECT_EQ(t.value("format", "?"), e.format);
    EXPECT_EQ(t.value("track", -1), e.track);
    EXPECT_EQ(t.value("disc", -1), e.disc);
    EXPECT_EQ(t.value("year", -1), e.year);
    // The encoded tones last between 0.2 and 2 seconds, so a duration outside that range points to
    // a wrong reading.
    EXPECT_GT(t.value("duration", 0.0), 0.2);
    EXPECT_LT(t.value("duration", 0.0), 2.0);
    EXPECT_GT(t.value("id", 0), 0);
    EXPECT_GT(t.value("album_id", 0), 0);
    // The single track object says the same.
    EXPECT_EQ(get("/api/tracks/" + std::to_string(t.value("id", 0))), t);
  }
}

TEST_F(PlayerApiTest, SearchSortAndPagingFollowTheTags) {
  struct search_case {
    std::string q;  // as sent, percent-encoded
    std::vector<std::string> titles;
  };
  const search_case searches[] = {
      {"beyonce", {"Beyoncé Waltz"}},  // accents ignored
      {"BEYONC%C3%89", {"Beyoncé Waltz"}},
      {"mar+sal", {"Mar Salgado"}},                           // every word, as a prefix
      {"nobrega+noite", {"Noite"}},                           // words across fields
      {"echos", {"Beyoncé Waltz", "Coda", "Échos du Nord"}},  // album matches
      {"zed+fado", {}},
      // FTS5 syntax in the text is only text.
      {"title%3Aintro", {}},
      {"intro+OR+coda", {}},
      {"NEAR(intro", {}},  // the phrase "near intro", no operator
      {"(intro)", {"Intro"}},
      {"%22intro", {"Intro"}},
      {"intro%22*", {"Intro"}},
      {"-coda", {"Coda"}},
  };
  for (const search_case& c : searches) {
    SCOPED_TRACE(c.q);
    // Sorting by title fixes the order of searches with several matches.
    const json list = get("/api/tracks?sort=title&q=" + c.q);
    ASSERT_TRUE(list.is_object());
    EXPECT_EQ(titles(list), c.titles);
    // The total counts every match, equal here to the listed titles since no limit cuts them.
    EXPECT_EQ(list.at("total"), c.titles.size());
  }
  // Nothing to search for is no filter.
  for (const char* q : {"", "%20", "%22", "*", "%28%29"}) {
    // The queries are empty, a space, a lone quote, a star and empty parentheses; none leaves a
    // word to search, so all 7 tracks match.
    EXPECT_EQ(get(std::string("/api/tracks?q=") + q).at("total"), 7) << q;
  }

  // Names sort by Unicode, ignoring case: "Échos" with the E's.
  const std::vector<std::string> by_title = {"Beyoncé Waltz", "Coda",  "Échos du Nord", "Intro",
                                             "Mar Salgado",   "Noite", "untagged file"};
  EXPECT_EQ(titles(get("/api/tracks?sort=title")), by_title);
  EXPECT_EQ(titles(get("/api/tracks?sort=-title")),
            std::vector<std::string>(by_title.rbegin(), by_title.rend()));
  // Artist order: by album artist, album, disc, track.
  EXPECT_EQ(titles(get("/api/tracks")),
            (std::vector<std::string>{"untagged file", "Intro", "Mar Salgado", "Noite",
                                      "Échos du Nord", "Beyoncé Waltz", "Coda"}));
  // Year order goes up from the untagged file's 0, through Luz at 2019 and Coda at 2020, to the
  // two 2021 tracks in track order.
  EXPECT_EQ(titles(get("/api/tracks?sort=year")),
            (std::vector<std::string>{"untagged file", "Intro", "Mar Salgado", "Noite", "Coda",
                                      "Échos du Nord", "Beyoncé Waltz"}));

  // Pages of 3 put together are the whole list; the total stays.
  std::vector<std::string> paged;
  // Offsets 0, 3 and 6 give pages of 3, 3 and 1 titles.
  for (int offset = 0; offset < 9; offset += 3) {
    const json page = get("/api/tracks?sort=title&limit=3&offset=" + std::to_string(offset));
    EXPECT_EQ(page.at("total"), 7);
    EXPECT_EQ(page.at("offset"), offset);
    for (const std::string& t : titles(page)) paged.push_back(t);
  }
  EXPECT_EQ(paged, by_title);
  // An offset past the end gives an empty page, not an error.
  EXPECT_EQ(get("/api/tracks?offset=100").at("tracks").size(), 0u);
}

TEST_F(PlayerApiTest, AlbumsAndArtistsGroupByAlbumArtist) {
  const json albums = get("/api/albums");
  ASSERT_EQ(albums.at("total"), 3);
  std::vector<std::string> names;
  for (const json& a : albums.at("albums")) names.push_back(a.at("title"));
  // The untagged folder's album has the empty title and comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Luz", "Échos"}));

  const json luz = album_titled("Luz");
  EXPECT_EQ(luz.at("artist"), "Ana Nóbrega");
  EXPECT_EQ(luz.at("track_count"), 3);
  EXPECT_EQ(luz.at("year"), 2019);
  EXPECT_EQ(luz.at("has_cover"), true);
  const json echos = album_titled("Échos");
  EXPECT_EQ(echos.at("artist"), "Zed Band");  // the opus track's album artist joins it
  EXPECT_EQ(echos.at("track_count"), 3);
  EXPECT_EQ(echos.at("year"), 2021);
  EXPECT_EQ(echos.at("has_cover"), true);
  EXPECT_EQ(album_titled("").at("has_cover"), false);
  // Files without an album tag: an album of their folder, named by it.
  EXPECT_EQ(album_titled("").at("folder"), "Loose Ends");
  // The folder name is set only for an album made from a folder, so a tagged album has an empty
  // one.
  EXPECT_EQ(luz.at("folder"), "");
  // Album search also matches the folder name, not only the title.
  EXPECT_EQ(get("/api/albums?q=loose").at("albums").at(0).at("folder"), "Loose Ends");

  // One album with its tracks in disc, then track order.
  const json detail = get("/api/albums/" + std::to_string(luz.value("id", 0)));
  EXPECT_EQ(titles(detail), (std::vector<std::string>{"Intro", "Mar Salgado", "Noite"}));
  EXPECT_EQ(detail.at("title"), "Luz");
  EXPECT_EQ(titles(get("/api/tracks?album_id=" + std::to_string(echos.value("id", 0)))),
            (std::vector<std::string>{"Échos du Nord", "Beyoncé Waltz", "Coda"}));

  const json artists = get("/api/artists");
  EXPECT_EQ(artists.at("total"), 3);
  EXPECT_EQ(artists.at("artists"), json::parse(R"([{"name": "", "album_count": 1, "track_count": 1},
                            {"name": "Ana Nóbrega", "album_count": 1, "track_count": 3},
                            {"name": "Zed Band", "album_count": 1, "track_count": 3}])"));
  EXPECT_EQ(get("/api/artists?q=nobr").at("artists").size(), 1u);
  EXPECT_EQ(get("/api/artists?q=luz").at("total"), 0);  // names only, not albums
  EXPECT_EQ(titles(get("/api/tracks?sort=title&artist=Zed%20Band")),
            (std::vector<std::string>{"Beyoncé Waltz", "Coda", "Échos du Nord"}));
  // A percent-encoded ó and a plus for the space both decode in the artist filter.
  EXPECT_EQ(get("/api/albums?artist=Ana+N%C3%B3brega").at("albums").at(0).at("title"), "Luz");
  EXPECT_EQ(get("/api/albums?q=echo").at("total"), 1);
  // Titles sort ignoring accents and case, so Échos sits before Luz: descending puts Luz first,
  // ascending puts it third after "" and Échos.
  EXPECT_EQ(get("/api/albums?sort=-title").at("albums").at(0).at("title"), "Luz");
  EXPECT_EQ(get("/api/albums?sort=title").at("albums").at(2).at("title"), "Luz");
}

TEST_F(PlayerApiTest, CoversComeEmbeddedOrFromTheFolderAndRevalidate) {
  const std::string luz = "/api/albums/" + std::to_string(album_titled("Luz").value("id", 0));
  http_reply embedded = server_->get(luz + "/cover");
  ASSERT_EQ(embedded.status, 200);
  EXPECT_EQ(embedded.header("content-type"), "image/jpeg");
  EXPECT_EQ(embedded.body, *cover_);
  const std::string etag = embedded.header("etag");
  ASSERT_FALSE(etag.empty());
  // A matching If-None-Match gives 304, while a different tag gets the full 200 reply.
  EXPECT_EQ(server_->get(luz + "/cover", "If-None-Match: " + etag + "\r\n").status, 304);
  EXPECT_EQ(server_->get(luz + "/cover", "If-None-Match: \"other\"\r\n").status, 200);

  const std::string echos = "/api/albums/" + std::to_string(album_titled("Échos").value("id", 0));
  http_reply folder = server_->get(echos + "/cover");
  ASSERT_EQ(folder.status, 200);
  EXPECT_EQ(folder.header("content-type"), "image/jpeg");
  // The folder.jpg bytes are sent, since no Échos track embeds a cover.
  EXPECT_EQ(folder.body, *folder_cover_);
  ASSERT_FALSE(folder.header("etag").empty());
  EXPECT_EQ(
      server_->get(echos + "/cover", "If-None-Match: " + folder.header("etag") + "\r\n").status,
      304);

  const std::string none = "/api/albums/" + std::to_string(album_titled("").value("id", 0));
  // An album with neither an embedded nor a folder image has no cover to send.
  EXPECT_EQ(server_->get(none + "/cover").status, 404);
}

TEST_F(PlayerApiTest, AudioIsTheFileWithRangesAndItsType) {
  const std::map<std::string, std::string> types = {
      {"Intro", "audio/flac"},        {"Mar Salgado", "audio/mpeg"},  {"Noite", "audio/mp4"},
      {"Échos du Nord", "audio/ogg"}, {"Beyoncé Waltz", "audio/ogg"}, {"Coda", "audio/wav"},
  };
  for (const auto& [title, type] : types) {
    // HEAD checks the type without sending the file; vorbis and opus both come as audio/ogg.
    const http_reply head = server_->request(
        "HEAD", "/api/tracks/" + std::to_string(track_titled(title).value("id", 0)) + "/audio");
    EXPECT_EQ(head.status, 200) << title;
    EXPECT_EQ(head.header("content-type"), type) << title;
  }
  const std::string flac = read_file(music_->path() + "/Ana Nóbrega/Luz/01 Intro.flac");
  // More than 2000 bytes keeps the range 1000 to 1499 inside the file.
  ASSERT_GT(flac.size(), 2000u);
  const std::string target =
      "/api/tracks/" + std::to_string(track_titled("Intro").value("id", 0)) + "/audio";
  const http_reply range = server_->get(target, "Range: bytes=1000-1499\r\n");
  ASSERT_EQ(range.status, 206);
  EXPECT_EQ(range.body, flac.substr(1000, 500));
  // The range is inclusive, 500 bytes, followed by the full file size.
  EXPECT_EQ(range.header("content-range"), "bytes 1000-1499/" + std::to_string(flac.size()));
  const http_reply whole = server_->get(target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, flac);
}

// The path is split where the client put a '/', and each segment decoded
// alone: an encoded slash is part of its segment, never a separator.
TEST_F(PlayerApiTest, AnEncodedSlashIsPartOfItsSegment) {
  const std::string id = std::to_string(track_titled("Intro").at("id").get<int64_t>());
  struct route_case {
    std::string target;
    int status;
    std::string content_type;  // the start of it
  };
  const route_case table[] = {
      {"/api/tracks/" + id, 200, "application/json"},
      {"/api/tracks/%3" + id.substr(0, 1) + id.substr(1), 200, "application/json"},
      {"/api/tracks/%2F" + id, 404, "application/json"},
      {"/api/tracks/" + id + "%2Faudio", 404, "application/json"},
      {"/api/tracks%2F" + id, 404, "application/json"},
      {"/api%2Ftracks", 404, "application/json"},
      {"/api/tracks%2Fids", 404, "application/json"},
      {"/api/player%2Fx", 404, "application/json"},
      // A %2F making a ".." segment: the launcher's own refusal.
      {"/api/tracks/..%2F", 400, "text/plain"},
  };
  for (const route_case& c : table) {
    SCOPED_TRACE(c.target);
    const http_reply reply = server_->get(c.target);
    EXPECT_EQ(reply.status, c.status);
    // rfind(prefix, 0) == 0 checks only that the header starts with the expected type, so a
    // charset after it does not matter.
    EXPECT_EQ(reply.header("content-type").rfind(c.content_type, 0), 0u)
        << reply.header("content-type");
  }
}

TEST_F(PlayerApiTest, NoRequestPathNamesAFile) {
  // Ids that are not ids: never a file. The server's guard refuses encoded
  // slashes, dots and NULs with 400 before the backend sees them; the rest
  // reach the backend and are 404.
  const char* targets[] = {
      "/api/tracks/0/audio",
      "/api/tracks/-1/audio",
      "/api/tracks/999999/audio",
      "/api/tracks/99999999999999999999999/audio",
      "/api/tracks/1abc/audio",
      "/api/tracks/%2e%2e%2fconfig.toml/audio",
      "/api/tracks/..%2F..%2F..%2Fetc%2Fpasswd/audio",
      "/api/tracks/1%2F..%2F..%2Fconfig.toml/audio",
      "/api/tracks/%00/audio",
      "/api/tracks/1/audio/../../../../config.toml",
      "/api/albums/0/cover",
      "/api/albums/..%2Fweb%2Findex.html/cover",
      "/api/albums/999999/cover",
      "/api/tracks/999999",
      "/api/albums/999999",
      "/api/tracks/1/lyrics",
      "/api/nothing",
  };
  for (const char* target : targets) {
    const http_reply reply = server_->get(target);
    // Either refusal passes, since the guard stops some targets with 400 and the backend answers
    // the rest with 404.
    EXPECT_TRUE(reply.status == 404 || reply.status == 400) << target << ": " << reply.status;
    // The body must contain neither the server's environment variable name nor the start of a
    // passwd file.
    EXPECT_EQ(reply.body.find("SERVER_PORT"), std::string::npos) << target;
    EXPECT_EQ(reply.body.find("root:"), std::string::npos) << target;
    // Only JSON bodies must carry an error field; the guard's refusals are plain text.
    if (reply.header("content-type").rfind("application/json", 0) == 0) {
      EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error")) << target;
    }
  }
}

// The ids of a list are the ids of its pages, all of them, in the same
// order, whatever the filters and the sort.
TEST_F(PlayerApiTest, ListIdsAreThePagesIds) {
  const std::string echos = "album_id=" + std::to_string(album_titled("Échos").value("id", 0));
  const std::string lists[] = {
      "",
      "sort=title",
      "sort=-title",
      "sort=year",
      "sort=-added",
      "sort=duration",
      "q=luz",
      "q=zed&sort=-title",
      "q=nothingmatches",
      "artist=Zed%20Band",
      "artist=Zed%20Band&sort=title",
      echos,
      echos + "&sort=-title&q=coda",
  };
  for (const std::string& filter : lists) {
    std::vector<int64_t> paged;
    // A limit of 1000 puts every match on one page, so the page ids are the whole list.
    const json pages = get("/api/tracks?limit=1000&" + filter);
    for (const json& t : pages.at("tracks")) {
      paged.push_back(t.at("id"));
    }
    const json ids = get("/api/tracks/ids?" + filter);
    ASSERT_TRUE(ids.is_object()) << filter;
    EXPECT_EQ(ids.at("ids").get<std::vector<int64_t>>(), paged) << filter;
    EXPECT_EQ(ids.at("total"), paged.size()) << filter;
  }
  EXPECT_EQ(get("/api/tracks/ids").at("total"), 7);
  // Paging does not apply; bad filters are refused as for the pages.
  EXPECT_EQ(get("/api/tracks/ids?limit=2&offset=3").at("total"), 7);
  for (const char* bad : {"sort=path", "album_id=x", "q=%ZZ", "artist=%ZZ"}) {
    EXPECT_EQ(server_->get(std::string("/api/tracks/ids?") + bad).status, 400) << bad;
  }
  // The ids list answers only GET; POST is refused with 405.
  EXPECT_EQ(server_->request("POST", "/api/tracks/ids").status, 405);
}

// A bulk lookup gives the tracks asked for, as /api/tracks/{id} does, in
// the order asked, leaving out ids that name no track.
TEST_F(PlayerApiTest, TracksComeByIdInTheOrderAsked) {
  const json all = get("/api/tracks?sort=title");
  std::map<int64_t, json> by_id;
  std::vector<int64_t> ids;
  for (const json& t : all.at("tracks")) {
    by_id[t.at("id")] = t;
    ids.push_back(t.at("id"));
  }
  ASSERT_EQ(ids.size(), 7u);
  // Made from a real id plus 1000 and expected to name no track, like 999999999 below.
  const int64_t unknown = ids.back() + 1000;
  struct lookup_case {
    std::vector<int64_t> asked, expected;
  };
  const lookup_case cases[] = {
      {{ids[3]}, {ids[3]}},
      {{ids[6], ids[0], ids[3]}, {ids[6], ids[0], ids[3]}},
      {{unknown, ids[2], 999999999, ids[1]}, {ids[2], ids[1]}},
      {{unknown}, {}},
      {{ids[1], ids[1]}, {ids[1], ids[1]}},  // asked twice, given twice
      {ids, ids},
  };
  for (const lookup_case& c : cases) {
    std::string list;
    // Joins the asked ids with commas, none before the first.
    for (int64_t id : c.asked) list += (list.empty() ? "" : ",") + std::to_string(id);
    const json reply = get("/api/tracks?ids=" + list);
    ASSERT_TRUE(reply.is_object()) << list;
    std::vector<json> expected;
    for (int64_t id : c.expected) expected.push_back(by_id[id]);
    EXPECT_EQ(reply.at("tracks").get<std::vector<json>>(), expected) << list;
    EXPECT_EQ(reply.at("total"), c.expected.size()) << list;
  }
  // Percent-encoded commas are commas; 500 ids are allowed.
  EXPECT_EQ(
      get("/api/tracks?ids=" + std::to_string(ids[0]) + "%2C" + std::to_string(ids[1])).at("total"),
      2);
  std::string five_hundred = std::to_string(ids[0]);
  // Adds 499 ids that name no track after the one real id, making exactly 500; only the real one
  // is returned.
  for (int i = 1; i < 500; ++i) five_hundred += "," + std::to_string(unknown + i);
  EXPECT_EQ(get("/api/tracks?ids=" + five_hundred).at("total"), 1);
}

TEST_F(PlayerApiTest, MalformedAndOversizedIdListsAreRefused) {
  std::string too_many = "1";
  // too_many holds ids 1 through 501, one more than the 500 allowed.
  for (int i = 2; i <= 501; ++i) too_many += "," + std::to_string(i);
  const std::string bad[] = {
      "ids=",
      "ids=,",
      "ids=1,",
      "ids=,1",
      "ids=1,,2",
      "ids=0",
      "ids=-1",
      "ids=1.5",
      "ids=1;2",
      "ids=1%202",
      "ids=+1",
      "ids=abc",
      "ids=99999999999999999999",
      "ids=9007199254740993",  // above 2^53
      "ids=%ZZ",
      "ids=1&q=luz",
      "ids=1&limit=10",
      "ids=1&sort=title",
      "ids=" + too_many,
  };
  for (const std::string& query : bad) {
    const http_reply reply = server_->get("/api/tracks?" + query);
    EXPECT_EQ(reply.status, 400) << query;
    const json body = json::parse(reply.body, nullptr, false);
    // Parsing with exceptions off gives a discarded value on bad JSON, which then fails the object
    // check instead of throwing.
    EXPECT_TRUE(body.is_object() && body.contains("error")) << query << ": " << reply.body;
  }
}

TEST_F(PlayerApiTest, BadParametersAndMethodsAreRefused) {
  const char* bad[] = {
      "/api/tracks?limit=0",    "/api/tracks?limit=1001",      "/api/tracks?limit=-5",
      "/api/tracks?limit=ten",  "/api/tracks?offset=-1",       "/api/tracks?offset=1e3",
      "/api/tracks?sort=path",  "/api/tracks?sort=title;DROP", "/api/tracks?q=%ZZ",
      "/api/tracks?album_id=x", "/api/albums?sort=duration",   "/api/artists?limit=",
  };
  for (const char* target : bad) {
    const http_reply reply = server_->get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error")) << target;
  }
  // A search text of 600 characters is refused as too long.
  EXPECT_EQ(server_->get("/api/tracks?q=" + std::string(600, 'a')).status, 400);

  const http_reply get_rescan = server_->get("/api/rescan");
  EXPECT_EQ(get_rescan.status, 405);
  // The 405 reply names the method the route does accept.
  EXPECT_EQ(get_rescan.header("allow"), "POST");
  EXPECT_EQ(server_->request("POST", "/api/tracks").status, 405);
  EXPECT_EQ(server_->request("DELETE", "/api/tracks/1").status, 405);
  const http_reply rescan = server_->request("POST", "/api/rescan");
  // A rescan answers 202 at once while scanning; waiting for it to end leaves the shared server
  // with its 7 tracks for later tests.
  EXPECT_EQ(rescan.status, 202);
  EXPECT_EQ(json::parse(rescan.body), json::parse(R"({"scanning": true})"));
  EXPECT_TRUE(server_->wait_for_scan());
  EXPECT_EQ(get("/api/library").at("tracks"), 7);
}

TEST_F(PlayerApiTest, InterfaceFilesComeFromWebOnly) {
  struct file_case {
    std::string target;
    int status;
    std::string type;
  };
  const file_case table[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/views/songs.js", 200, "text/javascript; charset=utf-8"},
      {"/app.css", 200, "text/css; charset=utf-8"},
      {"/views", 404, ""},
      {"/missing.js", 404, ""},
      {"/.hidden", 404, ""},
      {"/link.js", 404, ""},  // a symbolic link out of web/
      {"/up/secret.txt", 404, ""},
      {"/%2e%2e/config.toml", 404, ""},
      {"/views/%2e%2e/%2e%2e/config.toml", 404, ""},
      {"/..%2fconfig.toml", 404, ""},
      {"/main.so", 404, ""},
  };
  for (const file_case& c : table) {
    const http_reply reply = server_->get(c.target);
    // A guard refusal with 400 counts as the expected refusal, since targets with encoded dots or
    // slashes may never reach the file lookup.
    if (c.status == 404 && reply.status == 400) continue;  // refused by the server's guard
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), c.type) << c.target;
      EXPECT_EQ(reply.header("cache-control"), "no-cache") << c.target;
      EXPECT_FALSE(reply.header("etag").empty()) << c.target;
    } else {
      // A refused file's body must not say why it was refused.
      EXPECT_EQ(reply.body.find("outside the web folder"), std::string::npos) << c.target;
    }
  }
  // The root serves web/index.html from the package folder byte for byte.
  EXPECT_EQ(server_->get("/").body, read_file(server_->package_dir() + "/web/index.html"));
  EXPECT_EQ(server_->request("POST", "/index.html").status, 405);
}

}  // namespace
}  // namespace tamsel::test
