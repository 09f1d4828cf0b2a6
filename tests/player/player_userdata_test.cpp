// The user's own data through the player's API: play counts, skips,
// favourites, the history views, playlists and smart playlists, M3U files;
// what survives the index deleted and rebuilt, and a file moved. Songs play
// for real (AUDIO_OUTPUT fakesink, in real time), so the counts come from
// where playback happens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "index/schema.h"
#include "index/writer.h"
#include "player_fixture.h"
#include "userdata/m3u.h"
#include "userdata/smart_rule.h"
#include "userdata/user_store.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using player::judge_listen;
using player::listen_verdict;

// ---- The rules, as tables ----------------------------------------------------

TEST(ListenRule, APlayIsMoreThanHalfOrFourMinutesAndASkipIsNextBeforeThirtySeconds) {
  // heard is the seconds actually played; next_at is the position when Next was pressed, with
  // nullopt meaning no Next.
  struct row {
    double heard, duration;
    std::optional<double> next_at;
    listen_verdict verdict;
  };
  // Walking through the rows: a play needs more than half the duration (101 of 200) or at least
  // 240 s (240 of 3600). A skip needs Next at a position under 30 (29.9 but not 30). With 2 heard
  // and Next at 150, the position decides and nothing counts. 0.3 of 0.5 is more than half, so
  // play wins over the early Next. With a duration of 0, only the four-minute rule is left.
  const row rows[] = {
      {101, 200, std::nullopt, listen_verdict::play},   // more than half
      {100, 200, std::nullopt, listen_verdict::none},   // exactly half is not more
      {240, 3600, std::nullopt, listen_verdict::play},  // four minutes of a long piece
      {239, 3600, 200.0, listen_verdict::none},         // Next late: neither
      {10, 200, 10.0, listen_verdict::skip},            // Next within 30 s
      {29.9, 200, 29.9, listen_verdict::skip},
      {30, 200, 30.0, listen_verdict::none},
      {2, 200, 150.0, listen_verdict::none},         // sought far, then Next: no skip
      {0.3, 0.5, 0.3, listen_verdict::play},         // a short song heard mostly, even with Next
      {250, 0, std::nullopt, listen_verdict::play},  // duration unknown: four minutes
      {10, 0, std::nullopt, listen_verdict::none},
      {-5, 200, 1.0, listen_verdict::skip},  // a clock gone backwards is nothing heard
  };
  for (const row& r : rows) {
    // On failure the row is printed as heard and duration, since the rows have no other name.
    EXPECT_EQ(judge_listen(r.heard, r.duration, r.next_at), r.verdict)
        << "heard " << r.heard << " of " << r.duration;
  }
}

// Each refused rule must give exactly the listed message, so the wording is part of what
// parse_smart_rule promises. An unknown key is refused whole, even when it looks like SQL.
TEST(SmartRule, RulesAreCheckedAndTheirValuesNeverReachTheSql) {
  const std::pair<const char*, const char*> refused[] = {
      {R"([1])", "rule must be a JSON object"},
      {R"({"genre": 5})", "genre must be a string of at most 512 bytes"},
      {R"({"year_from": 2000, "year_to": 1990})", "year_from must not be after year_to"},
      {R"({"played_within_days": 0})", "played_within_days must be from 1 to 36500"},
      {R"({"min_plays": -1})", "min_plays must be from 0 to 1099511627776"},
      {R"({"favourite": "yes"})", "favourite must be true or false"},
      {R"({"order": "random"})", "order must be one of artist, title, year, added, played, plays"},
      {R"({"genre; DROP TABLE songs": 1})", "a rule has no key \"genre; DROP TABLE songs\""},
  };
  for (const auto& [text, message] : refused) {
    player::smart_rule rule;
    std::string err;
    EXPECT_FALSE(player::parse_smart_rule(json::parse(text), &rule, &err)) << text;
    EXPECT_EQ(err, message) << text;
  }
  player::smart_rule rule;
  std::string err;
  // The genre and artist values look like SQL and quoting, but they are valid rule values and must
  // parse.
  const json hostile = {{"genre", "x') OR 1=1 --"}, {"artist", "a\"b"}, {"min_plays", 2}};
  ASSERT_TRUE(player::parse_smart_rule(hostile, &rule, &err)) << err;
  const player::smart_sql sql = player::smart_rule_sql(rule, 1000000);
  // Neither value's text may appear in the WHERE clause; they travel as bound values instead.
  EXPECT_EQ(sql.where.find("OR 1=1"), std::string::npos);
  EXPECT_EQ(sql.where.find("a\"b"), std::string::npos);
  // One bound value for each of the three fields set: genre, artist and min_plays.
  EXPECT_EQ(sql.values.size(), 3u);
  // Turning the rule back into JSON returns the genre exactly as given.
  EXPECT_EQ(player::smart_rule_json(rule).at("genre"), "x') OR 1=1 --");
}

// relative_path compares whole path components, so "/m/ab" does not count as inside "/m/a" and
// climbs out with "../". Five rows cover the same folder, a deeper base, a sibling base and the
// root.
TEST(M3u, PathsAreMadeRelativeAndNormal) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"/m/a/b.flac", "/m", "a/b.flac"},
      {"/m/a/b.flac", "/m/a", "b.flac"},
      {"/m/a/b.flac", "/m/c/d", "../../a/b.flac"},
      {"/m/ab/x.mp3", "/m/a", "../ab/x.mp3"},  // a name's prefix is not its folder
      {"/x.mp3", "/", "x.mp3"},
  };
  for (const auto& [path, base, want] : rows) {
    EXPECT_EQ(player::relative_path(path, base), want) << path << " from " << base;
  }
  // normal_path resolves "." and "..", collapses "//" and drops a trailing slash.
  EXPECT_EQ(player::normal_path("/a/./b/../c//d/"), "/a/c/d");
  // A ".." at the root stays at the root instead of failing.
  EXPECT_EQ(player::normal_path("/../../etc"), "/etc");
}

TEST(M3u, ABrokenFileGivesWhatItCanInBoundedMemory) {
  player::m3u_reader reader("/music/lists");
  // "../a.flac" against /music/lists normalises to /music/a.flac, the first wanted path.
  reader.feed("\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:10,A - B\r\n../a.flac\r\n");
  reader.feed("  /abs/b.mp3  \n\n# a comment\nhttp://radio.example/stream\n");
  reader.feed("file:///abs/c%20d.ogg\nfile:///bad%zz\nsub\\win.mp3\n");
  // The explicit length 9 keeps the embedded NUL, which a plain C string would cut off.
  reader.feed(std::string("bin\0ary\x01\n", 9));
  reader.feed("caf\xE9.mp3\n");  // Latin-1
  // A 10 MB line, fed in pieces, is skipped whole and counted once.
  const std::string piece(1 << 20, 'x');
  // The ten 1 MB pieces form one line, because no newline comes until the next feed.
  for (int i = 0; i < 10; ++i) reader.feed(piece);
  // This newline ends the long line. "last.flac" has no newline of its own, so only finish() can
  // emit it.
  reader.feed("\nlast.flac");
  reader.finish();
  const std::vector<std::string> want = {"/music/a.flac",         "/abs/b.mp3",
                                         "/abs/c d.ogg",          "/music/lists/sub/win.mp3",
                                         "/music/lists/café.mp3", "/music/lists/last.flac"};
  EXPECT_EQ(reader.paths(), want);
  EXPECT_EQ(reader.unreadable(), 4);  // the stream, the bad URL, the binary line, the long one
}

// ---- The store over an index of its own ---------------------------------------

// An index of tracks under /m (Rock every third, Folk one, Jazz the rest),
// written as a scan writes it, and the user's data over it.
class UserStoreTest : public testing::Test {
 protected:
  // Builds a real index with a writer, adds tracks 0 to 11, then opens a user_store over a
  // separate data folder that reads the same index file. The callback given to the store ignores
  // its string.
  void SetUp() override {
    fs::create_directories(dir_.path() + "/index");
    index_file_ = player::index_path(dir_.path() + "/index");
    index_ = player::open_index_for_writing(index_file_);
    writer_ = std::make_unique<player::index_writer>(*index_);
    add_tracks(0, 12);
    store_ = std::make_unique<player::user_store>(dir_.path() + "/data", index_file_,
                                                  [](const std::string&) {});
    // The store asks this lambda for the settled revision whenever it needs one. Because it
    // captures this, a test can change settled_ and the store sees the new value on its next call;
    // nullopt stands for a scan still running.
    store_->set_settled_revision([this] { return settled_; });
    std::string err;
    ASSERT_TRUE(store_->open(&err)) << err;
    // The first sync brings in the twelve tracks, so "added" starts at 12.
    store_->sync();
  }

  // Artist folders follow i % 3, so track 7 is "/m/Artist 1/7.flac".
  static std::string path_of(int i) {
    return "/m/Artist " + std::to_string(i % 3) + "/" + std::to_string(i) + ".flac";
  }
  void add_tracks(int from, int to) {
    std::vector<player::file_change> batch;
    for (int i = from; i < to; ++i) {
      player::file_change c;
      c.path = path_of(i);
      // Size and mtime differ from track to track, so each file is distinct to the writer.
      c.size = 1000 + i;
      c.mtime_ns = 1000 + i;
      c.tags.title = "Song " + std::to_string(i);
      c.tags.artist = "Artist " + std::to_string(i % 3);
      c.tags.album = "Album";
      // Track 7 is Folk; tracks 0, 3, 6 and 9 (i % 3 == 0) are Rock; the other seven are Jazz.
      c.tags.genre = i == 7 ? "Folk" : i % 3 == 0 ? "Rock" : "Jazz";
      c.tags.genres = {c.tags.genre};
      c.tags.track = i + 1;
      // The year is 1990 + i, so a year_from of 1995 keeps only tracks 5 and up.
      c.tags.year = 1990 + i;
      c.tags.duration = 200;
      c.tags.format = player::audio_format::flac;
      batch.push_back(std::move(c));
    }
    writer_->apply(batch);
  }
  // Looks up the index's id for the path. It gives 0 once the path is removed, and a new id after
  // the track is removed and added again.
  int64_t track_of(int i) {
    player::sqlite_stmt stmt(*index_, "SELECT id FROM tracks WHERE path = ?1");
    stmt.bind(1, std::string_view(path_of(i)));
    return stmt.step() ? stmt.int_at(0) : 0;
  }
  // 150 s heard of 200 with no Next is more than half, so by judge_listen's rule each call counts
  // as one play at the current time.
  void play(int i) {
    store_->record_listen({track_of(i), path_of(i)}, 150, 200, std::nullopt,
                          static_cast<int64_t>(std::time(nullptr)));
  }

  // Every list's total is the number of its rows.
  void expect_totals_are_rows(const std::string& when) {
    using player::history_view;
    for (history_view v : {history_view::added, history_view::played, history_view::most_played,
                           history_view::favourites}) {
      const player::user_track_page page = store_->history(v, 0, 1000);
      EXPECT_EQ(page.total, static_cast<int64_t>(page.ids.size()))
          << when << ", view " << static_cast<int>(v);
    }
    for (player::history_order order :
         {player::history_order::plays, player::history_order::played}) {
      for (bool descending : {false, true}) {
        for (const char* genre : {"", "Rock"}) {
          player::list_query q;
          q.limit = 1000;
          q.descending = descending;
          // An empty genre string leaves the filter unset, so each order is checked both
          // unfiltered and for Rock.
          if (*genre != 0) q.genre = genre;
          const player::user_track_page page = store_->sorted_tracks(q, order);
          EXPECT_EQ(page.total, static_cast<int64_t>(page.ids.size()))
              << when << ", order " << static_cast<int>(order) << descending << genre;
          EXPECT_EQ(page.total, static_cast<int64_t>(store_->sorted_track_ids(q, order).size()));
        }
      }
    }
    for (const auto& [name, rule] : rules_) {
      const player::user_track_page page = store_->playlist_tracks(rule, 0, 1000);
      EXPECT_EQ(page.total, static_cast<int64_t>(page.ids.size())) << when << ", " << name;
    }
  }
  // A page of one row is enough, because only the total is read.
  int64_t total(player::history_view v) { return store_->history(v, 0, 1).total; }

  temp_dir dir_;
  std::string index_file_;
  std::unique_ptr<player::sqlite_db> index_;
  std::unique_ptr<player::index_writer> writer_;
  std::unique_ptr<player::user_store> store_;
  // Starts at a settled revision; the tests set it to nullopt while a scan runs and raise it once
  // the scan ends.
  std::optional<uint64_t> settled_ = 1;
  // Pairs each smart playlist's name with its id, in the order created, so the tests can index
  // rules_[7] and rules_[8].
  std::vector<std::pair<std::string, int64_t>> rules_;
};

TEST_F(UserStoreTest, TotalsAreTheListsRowsRightAfterAPlayAFavouriteAndAScan) {
  const std::pair<const char*, json> rules[] = {
      {"Rock played within 30 days", {{"genre", "Rock"}, {"played_within_days", 30}}},
      {"played", {{"min_plays", 1}, {"order", "plays"}}},
      {"favourites", {{"favourite", true}}},
      {"not favourites of an artist", {{"favourite", false}, {"artist", "Artist 1"}}},
      {"not played within 30 days", {{"not_played_within_days", 30}, {"year_from", 1995}}},
      {"added within a day", {{"added_within_days", 1}}},
      {"Jazz", {{"genre", "Jazz"}}},
      {"Folk played, by plays", {{"genre", "Folk"}, {"min_plays", 1}, {"order", "plays"}}},
      {"Rock played, by plays", {{"genre", "Rock"}, {"min_plays", 1}, {"order", "plays"}}},
  };
  for (const auto& [name, json_rule] : rules) {
    player::smart_rule rule;
    std::string err;
    ASSERT_TRUE(player::parse_smart_rule(json_rule, &rule, &err)) << err;
    // create_playlist returns the new list's id, kept for expect_totals_are_rows and the checks
    // below.
    rules_.emplace_back(name, store_->create_playlist(name, rule));
  }
  using player::history_view;
  expect_totals_are_rows("at first");
  // All twelve tracks were synced in SetUp, and none has been played.
  EXPECT_EQ(total(history_view::added), 12);
  EXPECT_EQ(total(history_view::played), 0);

  // Each change shows in the next totals, kept ones or not.
  play(0);
  expect_totals_are_rows("after a first play");
  EXPECT_EQ(total(history_view::played), 1);
  play(0);
  // Track 0 now has two plays; tracks 4 and 7 have one each.
  play(4);
  play(7);
  expect_totals_are_rows("after more plays");
  // The genre's one track, or the played songs, lead the walk: the same songs.
  EXPECT_EQ(store_->playlist_tracks(rules_[7].second, 0, 10).ids,
            std::vector<int64_t>{track_of(7)});
  // Among the played tracks only track 0 is Rock, because track 4 is Jazz (4 % 3 is 1).
  EXPECT_EQ(store_->playlist_tracks(rules_[8].second, 0, 10).ids,
            std::vector<int64_t>{track_of(0)});
  play(3);
  play(3);
  play(3);
  // Three plays put track 3 ahead of track 0's two under the "plays" order.
  EXPECT_EQ(store_->playlist_tracks(rules_[8].second, 0, 10).ids,
            (std::vector<int64_t>{track_of(3), track_of(0)}));
  // The played tracks are 0, 3, 4 and 7, and track 3 leads with three plays.
  EXPECT_EQ(total(history_view::most_played), 4);
  EXPECT_EQ(store_->history(history_view::most_played, 0, 1).stats.at(0).plays, 3);
  ASSERT_TRUE(store_->set_track_favourite(track_of(3), true));
  expect_totals_are_rows("after a favourite");
  EXPECT_EQ(total(history_view::favourites), 1);

  // A scan runs: a played file goes and new ones come, one of them played
  // before the user's data has followed.
  settled_ = std::nullopt;
  // Removing track 0 and adding 12 to 14 changes the index before the store has followed the scan.
  writer_->remove({path_of(0)});
  add_tracks(12, 15);
  // Track 13 is played while its row is not yet synced, and it must still be counted.
  play(13);
  expect_totals_are_rows("while a scan runs");
  EXPECT_EQ(total(history_view::played), 4);  // 3, 4, 7 and 13; 0 is not in the library
  EXPECT_EQ(total(history_view::added), 12);  // 14 and 12 are not synced yet
  // A new settled revision lets the store sync. Added becomes 11 old tracks plus 3 new ones, which
  // is 14.
  settled_ = 2;
  expect_totals_are_rows("after the scan");
  EXPECT_EQ(total(history_view::played), 4);
  EXPECT_EQ(total(history_view::added), 14);
  play(5);
  expect_totals_are_rows("after a play after the scan");
  // Track 5's play brings the played count to 3, 4, 5, 7 and 13.
  EXPECT_EQ(total(history_view::played), 5);

  // The index built again: every track has another id, the history stays.
  writer_->remove({path_of(1), path_of(2), path_of(3), path_of(4), path_of(5), path_of(6),
                   path_of(7), path_of(8), path_of(9), path_of(10), path_of(11), path_of(12),
                   path_of(13), path_of(14)});
  add_tracks(0, 15);
  // The new revision makes the store sync with the rebuilt index.
  settled_ = 3;
  expect_totals_are_rows("after the index was built again");
  EXPECT_EQ(total(history_view::added), 15);
  EXPECT_EQ(total(history_view::played), 6);  // 0 is back
  // Track 3's favourite is still there after its id changed.
  EXPECT_EQ(total(history_view::favourites), 1);
  play(6);
  // One more play, on a track never played before, raises the played count from 6 to 7.
  EXPECT_EQ(total(history_view::played), 7);
  expect_totals_are_rows("after a play in the new index");
}

// Writes a schema 2 user.db by hand with one song's history, then opens a user_store on it over
// the SetUp index. The checks show the history carried over and tied to the index's track id.
TEST_F(UserStoreTest, TheSongsOfAnEarlierSchemaKeepTheirHistoryAndLearnTheirTracks) {
  // user.db as schema 2 left it: songs without their track's id.
  const std::string old_dir = dir_.path() + "/old data";
  fs::create_directories(old_dir);
  {
    player::sqlite_db db(old_dir + "/user.db", false);
    db.exec(
        "CREATE TABLE songs(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL,"
        " artist TEXT NOT NULL, album TEXT NOT NULL, duration REAL NOT NULL,"
        " first_added INTEGER NOT NULL, play_count INTEGER NOT NULL DEFAULT 0,"
        " skip_count INTEGER NOT NULL DEFAULT 0, last_played INTEGER, favourite_since INTEGER);"
        "PRAGMA user_version = 2;");
    // The row gives path_of(2) first_added 7, play_count 5, last_played 1000 and favourite_since
    // 900, the values the checks below expect.
    player::sqlite_stmt insert(
        db,
        "INSERT INTO songs(path, title, artist, album, duration, first_added, play_count,"
        " last_played, favourite_since) VALUES (?1, 'Song 2', 'Artist 2', 'Album', 200, 7,"
        " 5, 1000, 900)");
    insert.bind(1, std::string_view(path_of(2)));
    insert.step();
  }
  player::user_store store(old_dir, index_file_, [](const std::string&) {});
  std::string err;
  ASSERT_TRUE(store.open(&err)) << err;
  const player::user_track_page most = store.history(player::history_view::most_played, 0, 10);
  ASSERT_EQ(most.ids, std::vector<int64_t>{track_of(2)});
  EXPECT_EQ(most.total, 1);
  EXPECT_EQ(most.stats.at(0).plays, 5);
  EXPECT_EQ(most.stats.at(0).first_added, 7);
  EXPECT_EQ(store.history(player::history_view::favourites, 0, 10).total, 1);
  // "Added" counts every track in the index, not only the one row carried over from the old
  // database.
  EXPECT_EQ(store.history(player::history_view::added, 0, 100).total, 12);
  player::list_query q;
  // A default list_query sorted by plays puts the only track with plays first.
  EXPECT_EQ(store.sorted_tracks(q, player::history_order::plays).ids.at(0), track_of(2));
}

// ---- Through the API -----------------------------------------------------------

class PlayerUserDataTest : public testing::Test {
 protected:
  // Four songs: three Rock songs from 2001 in one album folder (two FLAC, one MP3 with a non-ASCII
  // name) and a Jazz single from 1999 in Loose. The user data folder's path contains a space.
  void SetUp() override {
    album_ = music_.path() + "/Coro/Ámbar";
    fs::create_directories(album_);
    add_song(album_ + "/01 Luz.flac", {"Luz", "Coro", "Ámbar", "", "Rock", 1, 1, 2001, ""});
    add_song(album_ + "/02 Noite.flac", {"Noite", "Coro", "Ámbar", "", "Rock", 2, 1, 2001, ""});
    add_song(album_ + "/03 日本の歌.mp3",
             {"日本の歌", "Coro", "Ámbar", "", "Rock", 3, 1, 2001, ""});
    fs::create_directories(music_.path() + "/Loose");
    add_song(music_.path() + "/Loose/solo.mp3",
             {"Solo", "Ana", "Singles", "", "Jazz", 1, 1, 1999, ""});
    data_ = "DATA_DIR = \"" + dir_.path() + "/user data\"\n";
  }

  // The songs last about 2.2 s: a play is judged by the time heard, so the
  // few hundred milliseconds a loaded machine may take to report each start
  // must stay well under half of a song.
  void add_song(const std::string& path, const fixture_tags& tags, int buffers = 96) {
    // Writes a tone file of the given number of buffers, then its tags; 96 buffers is the length
    // the comment above this method describes.
    encode_tone(path, buffers);
    tag_file(path, tags);
  }

  // Starts a player on the music folder with its own index and data folder. fakesink with
  // sync=true plays in real time without a sound device. It then waits until the library reports
  // the given number of tracks.
  void serve(size_t tracks) {
    server_ = std::make_unique<player_server>(music_.path(), dir_.path() + "/index",
                                              data_ + "AUDIO_OUTPUT = \"fakesink sync=true\"\n");
    ASSERT_NE(server_->port(), 0);
    ASSERT_TRUE(server_->wait_for_library(
        [tracks](const json& l) { return l.at("tracks") == static_cast<int64_t>(tracks); }));
  }

  // Sends the body as JSON with its Content-Type header only when there is one, and checks the
  // status. Parsing with exceptions off returns a discarded value for a body that is not JSON
  // instead of throwing.
  json call(const std::string& method, const std::string& target, const json& body = nullptr,
            int expected = 200) {
    const http_reply r =
        server_->request(method, target, body.is_null() ? "" : "Content-Type: application/json\r\n",
                         body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, expected) << method << " " << target << " " << body << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get(const std::string& target) { return call("GET", target); }

  // The index's id of each title.
  std::map<std::string, int64_t> ids() {
    // Keyed by title, so each title must be unique; the fixture's four titles are.
    std::map<std::string, int64_t> out;
    const json all = get("/api/tracks?limit=1000");
    for (const json& t : all.at("tracks")) out[t.at("title")] = t.at("id");
    return out;
  }
  static std::vector<std::string> titles(const json& list) {
    std::vector<std::string> out;
    for (const json& t : list.at("tracks")) out.push_back(t.at("title"));
    return out;
  }

  // Polls every 20 ms until ready() returns true, or returns false once the limit is reached.
  bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What the backend logged, for a failure's message.
  std::string log_text() {
    std::string text;
    for (const std::string& line : server_->log_lines()) text += line + "\n";
    return text;
  }

  // Plays the songs to the end of the queue.
  void play(const std::vector<int64_t>& track_ids) {
    // Queues the ids, then waits for the player to stop with a track still set, which happens
    // after the queue has played to its end.
    call("POST", "/api/queue", {{"ids", track_ids}});
    ASSERT_TRUE(eventually([&] {
      const json p = get("/api/player");
      return p.at("status") == "stopped" && !p.at("track").is_null();
    }));
  }

  temp_dir dir_, music_;
  std::string album_, data_;
  std::unique_ptr<player_server> server_;
};

TEST_F(PlayerUserDataTest, HistoryAndPlaylistsSurviveTheIndexDeletedAndAMovedFile) {
  // Counts are written only when playback ends, so this test waits on the API instead of reading
  // them right away.
  serve(4);
  std::map<std::string, int64_t> id = ids();
  play({id["Luz"], id["Noite"], id["日本の歌"], id["Solo"]});
  // All four songs must reach most-played; on timeout the list and the backend's log are printed.
  ASSERT_TRUE(eventually([&] { return get("/api/history/most-played").at("total") == 4; }))
      << get("/api/history/most-played").dump() << "\n"
      << log_text();
  // Solo is played a second time, so it ends with two plays and the other three with one each.
  play({id["Solo"]});
  const json most = get("/api/history/most-played");
  EXPECT_EQ(most.at("tracks").at(0).at("title"), "Solo");
  EXPECT_EQ(most.at("tracks").at(0).at("plays"), 2);
  EXPECT_EQ(most.at("tracks").at(3).at("plays"), 1);
  // The played view lists the most recent play first, and Solo was played last.
  EXPECT_EQ(get("/api/history/played").at("tracks").at(0).at("title"), "Solo");

  call("PUT", "/api/favourites/tracks/" + std::to_string(id["Luz"]));
  const int64_t album = get("/api/tracks/" + std::to_string(id["Luz"])).at("album_id");
  call("PUT", "/api/favourites/albums/" + std::to_string(album));
  const int64_t mix = call("POST", "/api/playlists", {{"name", "Mix"}}, 201).at("id");
  // A playlist keeps duplicates, so Noite appears twice.
  call("POST", "/api/playlists/" + std::to_string(mix) + "/tracks",
       {{"ids", {id["Noite"], id["Solo"], id["Noite"]}}});
  json added = get("/api/history/added?limit=10");
  ASSERT_EQ(added.at("total"), 4);
  std::map<std::string, int64_t> first_added;
  // Records first_added for each title, to check that a rebuilt index keeps these dates.
  for (const json& t : added.at("tracks")) first_added[t.at("title")] = t.at("first_added");

  // The songs list by plays: the most played first, the unplayed last.
  EXPECT_EQ(get("/api/tracks?sort=plays").at("tracks").at(0).at("title"), "Solo");
  // A leading '-' reverses the plays order, so Solo, first above, ends up at index 3.
  EXPECT_EQ(get("/api/tracks/ids?sort=-plays").at("ids").at(3), id["Solo"]);
  EXPECT_EQ(get("/api/tracks?sort=played&genre=Rock").at("total"), 3);
  // The genre filter ignores case, so "rOCK" finds the same three songs as "Rock".
  EXPECT_EQ(get("/api/tracks?sort=played&genre=rOCK").at("total"), 3);
  // A plain page of the songs list carries each song's plays and last play.
  const json by_title = get("/api/tracks?sort=title");
  std::map<std::string, json> plain;
  for (const json& t : by_title.at("tracks")) plain[t.at("title")] = t;
  EXPECT_EQ(plain["Solo"].at("plays"), 2);
  EXPECT_EQ(plain["Luz"].at("plays"), 1);
  // A song's last play is returned as a number; a song never played returns null instead, as the
  // skip test below shows.
  EXPECT_TRUE(plain["Solo"].at("last_played").is_number());

  // The player ends, its index (a cache) is deleted, and a file moves.
  server_.reset();
  fs::remove_all(dir_.path() + "/index");
  fs::create_directories(music_.path() + "/Moved");
  fs::rename(music_.path() + "/Loose/solo.mp3", music_.path() + "/Moved/renamed.mp3");
  std::this_thread::sleep_for(1100ms);  // a later date for anything added anew
  // The new index gives new ids, so the map is rebuilt before it is compared.
  serve(4);
  id = ids();
  const json again = get("/api/history/most-played");
  ASSERT_EQ(again.at("total"), 4);
  EXPECT_EQ(again.at("tracks").at(0).at("title"), "Solo");
  // The moved and renamed Solo keeps its two plays under its new id.
  EXPECT_EQ(again.at("tracks").at(0).at("id"), id["Solo"]);
  EXPECT_EQ(again.at("tracks").at(0).at("plays"), 2);
  const json added_again = get("/api/history/added");
  for (const json& t : added_again.at("tracks")) {
    // Every song keeps its first_added date, even though the sleep made any date written anew a
    // later one.
    EXPECT_EQ(t.at("first_added"), first_added[t.at("title")]) << t.at("title");
  }
  EXPECT_EQ(titles(get("/api/history/favourites")), std::vector<std::string>{"Luz"});
  EXPECT_EQ(get("/api/favourites/tracks").at("ids"), json::array({id["Luz"]}));
  const json albums = get("/api/favourites/albums");
  ASSERT_EQ(albums.at("total"), 1);
  EXPECT_EQ(albums.at("albums").at(0).at("title"), "Ámbar");
  const json lists = get("/api/playlists");
  ASSERT_EQ(lists.at("playlists").size(), 1u);
  EXPECT_EQ(lists.at("playlists").at(0).at("name"), "Mix");
  EXPECT_EQ(titles(get("/api/playlists/" + std::to_string(mix) + "/tracks")),
            (std::vector<std::string>{"Noite", "Solo", "Noite"}));

  // Moved again while the player runs: a rescan, the index kept.
  fs::rename(music_.path() + "/Moved/renamed.mp3", album_ + "/04 solo.mp3");
  call("POST", "/api/rescan", nullptr, 202);
  ASSERT_TRUE(server_->wait_for_scan());
  // Polled, because the history can follow the scan only after wait_for_scan returns.
  ASSERT_TRUE(eventually([&] {
    const json m = get("/api/history/most-played");
    return m.at("total") == 4 && m.at("tracks").at(0).at("title") == "Solo";
  }));
  EXPECT_EQ(titles(get("/api/playlists/" + std::to_string(mix) + "/tracks")),
            (std::vector<std::string>{"Noite", "Solo", "Noite"}));
}

TEST_F(PlayerUserDataTest, NextWithinThirtySecondsIsASkipAndNotAPlay) {
  // 600 buffers make Longa long enough for Next to come well before 30 s.
  add_song(album_ + "/05 Longa.flac", {"Longa", "Coro", "Ámbar", "", "Rock", 5, 1, 2001, ""},
           24 * 25);  // about 14 s
  serve(5);
  std::map<std::string, int64_t> id = ids();
  call("POST", "/api/queue", {{"ids", {id["Longa"], id["Luz"]}}});
  // Waiting until more than 0.3 s has played makes sure Next comes during playback, not before it
  // starts.
  ASSERT_TRUE(eventually([&] {
    const json p = get("/api/player");
    return p.at("status") == "playing" && p.at("position").get<double>() > 0.3;
  }));
  // Next at a position under 30 s counts as a skip for Longa, and Luz then plays to its end.
  call("POST", "/api/player/next");
  ASSERT_TRUE(eventually([&] {
    const json p = get("/api/player");
    return p.at("status") == "stopped" && !p.at("track").is_null();
  }));
  const json sorted = get("/api/tracks?sort=plays&limit=10");
  std::map<std::string, json> by_title;
  for (const json& t : sorted.at("tracks")) by_title[t.at("title")] = t;
  EXPECT_EQ(by_title["Longa"].at("plays"), 0);
  EXPECT_EQ(by_title["Longa"].at("skips"), 1);
  // A skip alone does not set last_played.
  EXPECT_TRUE(by_title["Longa"].at("last_played").is_null());
  EXPECT_EQ(by_title["Luz"].at("plays"), 1);
  EXPECT_EQ(by_title["Luz"].at("skips"), 0);
  // The plain songs list says the same of a song never played.
  const json plain = get("/api/tracks?q=Longa").at("tracks").at(0);
  EXPECT_EQ(plain.at("plays"), 0);
  EXPECT_TRUE(plain.at("last_played").is_null());
}

// Covers making, filling, reordering, renaming, refusing and deleting a playlist, with undo.
TEST_F(PlayerUserDataTest, PlaylistsAreMadeEditedAndDeletedWithUndo) {
  serve(4);
  std::map<std::string, int64_t> id = ids();
  const std::string lists = "/api/playlists";
  // The name is trimmed of its spaces, as the check below shows.
  const int64_t p = call("POST", lists, {{"name", "  Road trip  "}}, 201).at("id");
  const std::string list = lists + "/" + std::to_string(p);
  EXPECT_EQ(get(list).at("name"), "Road trip");
  // The unknown id 999999 is dropped and the duplicate is kept, so 3 of the 4 are added.
  EXPECT_EQ(call("POST", list + "/tracks", {{"ids", {id["Luz"], id["Solo"], id["Luz"], 999999}}})
                .at("added"),
            3);
  const int64_t album = get("/api/tracks/" + std::to_string(id["Noite"])).at("album_id");
  // Adding by album appends its three songs in track order.
  EXPECT_EQ(call("POST", list + "/tracks", {{"album", album}}).at("added"), 3);
  json tracks = get(list + "/tracks");
  EXPECT_EQ(titles(tracks),
            (std::vector<std::string>{"Luz", "Solo", "Luz", "Luz", "Noite", "日本の歌"}));
  std::vector<int64_t> entry;
  // Entry ids name rows, not songs, so the two Luz rows can be moved or deleted one at a time.
  for (const json& t : tracks.at("tracks")) entry.push_back(t.at("entry"));

  // Each edit, and the order after it.
  struct step {
    std::string method, target;
    json body;
    std::vector<std::string> order;
  };
  // In order: the last row is moved before the first; the first is moved with no "before", which
  // sends it to the end; the second Luz row is deleted; Noite is inserted before Solo's row; and
  // POST on the list itself renames it without touching the order.
  const step steps[] = {
      {"POST",
       "/move",
       {{"entry", entry[5]}, {"before", entry[0]}},
       {"日本の歌", "Luz", "Solo", "Luz", "Luz", "Noite"}},
      {"POST",
       "/move",
       {{"entry", entry[0]}},  // to the end
       {"日本の歌", "Solo", "Luz", "Luz", "Noite", "Luz"}},
      {"DELETE",
       "/tracks/" + std::to_string(entry[2]),
       nullptr,
       {"日本の歌", "Solo", "Luz", "Noite", "Luz"}},
      {"POST",
       "/tracks",
       {{"ids", {id["Noite"]}}, {"before", entry[1]}},
       {"日本の歌", "Noite", "Solo", "Luz", "Noite", "Luz"}},
      {"POST", "", {{"name", "Renamed"}}, {"日本の歌", "Noite", "Solo", "Luz", "Noite", "Luz"}},
  };
  for (const step& s : steps) {
    call(s.method, list + s.target, s.body);
    EXPECT_EQ(titles(get(list + "/tracks")), s.order)
        << s.method << " " << s.target << " " << s.body;
  }
  EXPECT_EQ(get(list).at("name"), "Renamed");
  // The fifth row of the final order is Noite.
  EXPECT_EQ(get(list + "/tracks?offset=4&limit=1").at("tracks").at(0).at("title"), "Noite");
  EXPECT_EQ(get(list + "/tracks/ids").at("total"), 6);

  // Moving one entry many times between the same two keeps the order whole.
  for (int i = 0; i < 60; ++i) {
    // Odd i moves the entry before entry[3], even i before entry[1], so it goes back and forth
    // between the same two places sixty times.
    call("POST", list + "/move", {{"entry", entry[4]}, {"before", i % 2 ? entry[3] : entry[1]}});
  }
  EXPECT_EQ(get(list + "/tracks").at("total"), 6);

  // Refusals.
  const std::tuple<std::string, std::string, json, int> refused[] = {
      {"POST", lists, {{"name", "   "}}, 400},
      {"POST", lists, {{"name", "a\nb"}}, 400},
      {"POST", lists, {{"name", std::string(300, 'x')}}, 400},
      {"POST", lists, {{"title", "x"}}, 400},
      {"GET", lists + "/424242", nullptr, 404},
      {"GET", lists + "/x", nullptr, 404},
      {"POST", list + "/tracks", {{"ids", "1,2"}}, 400},
      {"POST", list + "/tracks", json::object(), 400},
      {"POST", list + "/move", {{"entry", 424242}}, 404},
      {"POST", list + "/move", {{"entry", entry[1]}, {"before", 424242}}, 404},
      {"DELETE", list + "/tracks/424242", nullptr, 404},
      {"PUT", lists, nullptr, 405},
      {"POST", lists + "/424242/restore", nullptr, 404},
  };
  for (const auto& [method, target, body, status] : refused) call(method, target, body, status);

  // Deleted, then restored; a second delete ends the first for good.
  call("DELETE", list);
  call("GET", list, nullptr, 404);
  EXPECT_TRUE(get(lists).at("playlists").empty());
  call("POST", list + "/restore");
  EXPECT_EQ(get(list + "/tracks").at("total"), 6);
  const int64_t other = call("POST", lists, {{"name", "Other"}}, 201).at("id");
  // Deleting a second list afterwards means the first can no longer be restored, while the second
  // still can.
  call("DELETE", list);
  call("DELETE", lists + "/" + std::to_string(other));
  call("POST", list + "/restore", nullptr, 404);
  call("POST", lists + "/" + std::to_string(other) + "/restore");
}

// The history here is Noite played twice and Solo once, with Luz as a favourite. Each rule is
// saved as a smart playlist and must list exactly these songs in this order.
TEST_F(PlayerUserDataTest, SmartPlaylistsSelectByTheirRuleLive) {
  serve(4);
  std::map<std::string, int64_t> id = ids();
  play({id["Noite"], id["Solo"], id["Noite"]});
  ASSERT_TRUE(eventually([&] { return get("/api/history/most-played").at("total") == 2; }))
      << get("/api/history/most-played").dump() << "\n"
      << log_text();
  call("PUT", "/api/favourites/tracks/" + std::to_string(id["Luz"]));
  struct row {
    json rule;
    std::vector<std::string> titles;
  };
  // The rows cover genre in any case, inclusive year bounds, order by title or plays, songs never
  // played within 30 days, min_plays, favourites and their absence, and a limit. A genre that
  // looks like SQL just matches nothing.
  const row rows[] = {
      {{{"genre", "Rock"}}, {"Luz", "Noite", "日本の歌"}},
      {{{"genre", "ROCK"}}, {"Luz", "Noite", "日本の歌"}},  // a genre whatever its case
      {{{"genre", "Jazz"}}, {"Solo"}},
      {{{"year_from", 2000}, {"year_to", 2010}}, {"Luz", "Noite", "日本の歌"}},
      {{{"year_to", 2000}}, {"Solo"}},
      {{{"artist", "Coro"}, {"order", "title"}}, {"Luz", "Noite", "日本の歌"}},
      {{{"played_within_days", 1}, {"order", "plays"}}, {"Noite", "Solo"}},
      {{{"not_played_within_days", 30}}, {"Luz", "日本の歌"}},
      {{{"min_plays", 2}}, {"Noite"}},
      {{{"favourite", true}}, {"Luz"}},
      {{{"favourite", false}, {"genre", "Rock"}}, {"Noite", "日本の歌"}},
      {{{"added_within_days", 1}, {"limit", 2}}, {"Solo", "Luz"}},
      {{{"genre", "x' OR '1'='1"}}, {}},
  };
  for (const row& r : rows) {
    const json made = call("POST", "/api/playlists", {{"name", "Smart"}, {"rule", r.rule}}, 201);
    EXPECT_TRUE(made.at("smart").get<bool>());
    const std::string list = "/api/playlists/" + std::to_string(made.at("id").get<int64_t>());
    EXPECT_EQ(titles(get(list + "/tracks")), r.titles) << r.rule;
    EXPECT_EQ(get(list + "/tracks/ids").at("total"), r.titles.size()) << r.rule;
    // A smart playlist takes its songs only from its rule, so adding songs by hand is refused.
    call("POST", list + "/tracks", {{"ids", {id["Luz"]}}}, 400);  // its songs are its rule's
  }
  // Live: a change to the history shows at once.
  const int64_t favs =
      call("POST", "/api/playlists", {{"name", "Hearts"}, {"rule", {{"favourite", true}}}}, 201)
          .at("id");
  call("PUT", "/api/favourites/tracks/" + std::to_string(id["Solo"]));
  // Solo's new favourite shows in the list at once, without anything being rebuilt.
  EXPECT_EQ(get("/api/playlists/" + std::to_string(favs) + "/tracks").at("total"), 2);
  // POST with a new rule replaces the list's rule, so the same list now selects Jazz.
  call("POST", "/api/playlists/" + std::to_string(favs), {{"rule", {{"genre", "Jazz"}}}});
  EXPECT_EQ(titles(get("/api/playlists/" + std::to_string(favs) + "/tracks")),
            std::vector<std::string>{"Solo"});
  // An unknown order is refused when the list is made.
  call("POST", "/api/playlists", {{"name", "Bad"}, {"rule", {{"order", "x"}}}}, 400);
}

// Exports a playlist with a duplicate song and checks the header and first entry: an #EXTINF with
// artist - title, then a path relative to the music folder. The file is written into the library,
// imported, and must give back the same ids in the same order.
TEST_F(PlayerUserDataTest, M3uExportAndImportGiveTheSameSongsInOrder) {
  serve(4);
  std::map<std::string, int64_t> id = ids();
  const int64_t p = call("POST", "/api/playlists", {{"name", "Ida e volta"}}, 201).at("id");
  const std::vector<int64_t> order = {id["日本の歌"], id["Solo"], id["Luz"], id["日本の歌"]};
  call("POST", "/api/playlists/" + std::to_string(p) + "/tracks", {{"ids", order}});
  const http_reply exported = server_->get("/api/playlists/" + std::to_string(p) + "/m3u");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers.at("content-type"), "audio/x-mpegurl; charset=utf-8");
  EXPECT_EQ(
      exported.body.rfind("#EXTM3U\n#EXTINF:2,Coro - 日本の歌\nCoro/Ámbar/03 日本の歌.mp3\n", 0),
      0u)
      << exported.body;

  // Saved in a folder of the library: its paths are relative to the music
  // folder, so they are written again relative to the file's own.
  fs::create_directories(music_.path() + "/Lists");
  std::string text = exported.body;
  std::string shifted;
  // Prefixes each path line with "../" because the file sits one folder below the music folder;
  // blank lines and '#' lines are kept as they are.
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    shifted += (line.empty() || line[0] == '#' ? line : "../" + line) + "\n";
    pos = end + 1;
  }
  write_file(music_.path() + "/Lists/ida.m3u8", shifted);
  const json imported =
      call("POST", "/api/playlists/import", {{"path", music_.path() + "/Lists/ida.m3u8"}}, 201);
  EXPECT_EQ(imported.at("matched"), 4);
  EXPECT_EQ(imported.at("unmatched"), 0);
  // The imported list takes its name from the file name without its extension.
  EXPECT_EQ(imported.at("playlist").at("name"), "ida");
  const std::string back =
      "/api/playlists/" + std::to_string(imported.at("playlist").at("id").get<int64_t>());
  EXPECT_EQ(get(back + "/tracks/ids").at("ids"), json(order));
}

TEST_F(PlayerUserDataTest, ABrokenOrForeignM3uGivesWhatMatchesAndNeverMore) {
  serve(4);
  const std::string lists = music_.path() + "/Lists";
  fs::create_directories(lists);
  // Solo and Luz match; gone.mp3, the 10 MB line and /nowhere are the three unmatched lines.
  write_file(lists + "/broken.m3u", "#EXTM3U\n../Loose/solo.mp3\n../gone.mp3\n" +
                                        std::string(10 << 20, 'y') +
                                        "\n/nowhere/x.flac\n../Coro/Ámbar/01 Luz.flac\n");
  std::string binary(4096, '\0');
  // A repeating byte pattern that starts with NUL, so the file is not text.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  write_file(lists + "/binary.m3u8", binary);
  struct row {
    std::string path;
    int status;
    int64_t matched, unmatched;
  };
  const temp_dir elsewhere;
  write_file(elsewhere.path() + "/outside.m3u", "/x.mp3\n");
  fs::create_symlink(elsewhere.path() + "/outside.m3u", lists + "/link.m3u");
  // Refused: files outside the music folder, whether given directly, reached by "..", or behind a
  // symlink (403); a missing file (404); a path that does not name a playlist, or a relative path
  // (400).
  const row rows[] = {
      {lists + "/broken.m3u", 201, 2, 3},
      {lists + "/binary.m3u8", 201, 0, -1},  // whatever lines it has: none matches
      {elsewhere.path() + "/outside.m3u", 403, 0, 0},
      {lists + "/../../" + fs::path(elsewhere.path()).filename().string() + "/outside.m3u", 403, 0,
       0},
      {lists + "/link.m3u", 403, 0, 0},  // a link leading out
      {lists + "/none.m3u", 404, 0, 0},
      {lists + "/../Loose/solo.mp3", 400, 0, 0},  // not a playlist's name
      {"Lists/broken.m3u", 400, 0, 0},
  };
  for (const row& r : rows) {
    const json out = call("POST", "/api/playlists/import", {{"path", r.path}}, r.status);
    if (r.status != 201) {
      EXPECT_TRUE(out.contains("error")) << r.path;
      continue;
    }
    EXPECT_EQ(out.at("matched"), r.matched) << r.path;
    // A negative unmatched count in a row means the number is not checked.
    if (r.unmatched >= 0) {
      EXPECT_EQ(out.at("unmatched"), r.unmatched) << r.path;
    }
  }
}

// Playlist files in the music folder, including an upper-case .M3U but not notes.txt, are listed
// after the user's own playlists, are read again on each request and cannot be edited. Importing
// one makes an editable copy.
TEST_F(PlayerUserDataTest, PlaylistFilesInTheMusicFolderAreReadOnlyPlaylistsBesideTheUsers) {
  const std::string lists = music_.path() + "/Lists";
  fs::create_directories(lists);
  write_file(lists + "/Trip.m3u8",
             "#EXTM3U\n../Coro/Ámbar/02 Noite.flac\n/nowhere/gone.flac\n../Loose/solo.mp3\n");
  std::string binary(4096, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  write_file(music_.path() + "/Loose/junk.M3U", binary);
  write_file(music_.path() + "/Loose/notes.txt", "not a playlist\n");
  const temp_dir elsewhere;
  write_file(elsewhere.path() + "/outside.m3u", "/x.mp3\n");
  fs::create_symlink(elsewhere.path() + "/outside.m3u", lists + "/link.m3u");
  serve(4);
  ASSERT_TRUE(server_->wait_for_scan());
  const int64_t mine = call("POST", "/api/playlists", {{"name", "Mine"}}, 201).at("id");

  // The user's first, then the files', each by name.
  const json all = get("/api/playlists").at("playlists");
  ASSERT_EQ(all.size(), 4u) << all;
  EXPECT_EQ(all.at(0).at("id"), mine);
  EXPECT_FALSE(all.at(0).contains("file"));
  std::vector<std::string> files;
  // Every file-backed entry carries its path under the music folder, is never smart, and has an id
  // in [2^52, 2^53). That keeps these ids apart from the user's lists and exact as JSON numbers
  // read as doubles.
  for (size_t i = 1; i < all.size(); ++i) {
    files.push_back(all.at(i).at("file"));
    EXPECT_GE(all.at(i).at("id").get<int64_t>(), int64_t{1} << 52);
    EXPECT_LT(all.at(i).at("id").get<int64_t>(), int64_t{1} << 53);
    EXPECT_FALSE(all.at(i).at("smart").get<bool>());
  }
  // Sorted by name whatever the folder: junk, link, Trip, even though Lists/ sorts before Loose/.
  EXPECT_EQ(files,
            (std::vector<std::string>{"Loose/junk.M3U", "Lists/link.m3u", "Lists/Trip.m3u8"}));
  const json trip = all.at(3);
  EXPECT_EQ(trip.at("name"), "Trip");
  EXPECT_EQ(trip.at("path"), lists + "/Trip.m3u8");
  const std::string list = "/api/playlists/" + std::to_string(trip.at("id").get<int64_t>());
  EXPECT_EQ(get(list).at("file"), "Lists/Trip.m3u8");

  // Its songs, found in the library each time; the missing ones counted.
  json songs = get(list + "/tracks");
  EXPECT_EQ(titles(songs), (std::vector<std::string>{"Noite", "Solo"}));
  EXPECT_EQ(songs.at("total"), 2);
  // /nowhere/gone.flac is not in the library, so it is counted as missing, not listed.
  EXPECT_EQ(songs.at("missing"), 1);
  EXPECT_EQ(get(list + "/tracks?offset=1&limit=1").at("tracks").at(0).at("title"), "Solo");
  EXPECT_EQ(get(list + "/tracks/ids").at("total"), 2);
  // Rewriting the file changes the list on the next request, because the file is read each time.
  write_file(lists + "/Trip.m3u8", "../Loose/solo.mp3\n");
  EXPECT_EQ(titles(get(list + "/tracks")), std::vector<std::string>{"Solo"});
  const std::string junk = "/api/playlists/" + std::to_string(all.at(1).at("id").get<int64_t>());
  // The binary file is listed but yields no songs.
  EXPECT_EQ(get(junk + "/tracks").at("total"), 0);
  call("GET", "/api/playlists/" + std::to_string(all.at(2).at("id").get<int64_t>()) + "/tracks",
       nullptr, 403);  // a link leading out of the folders is not read

  // Read only: every change is refused with a way out.
  const std::tuple<const char*, std::string, json> edits[] = {
      {"POST", list, {{"name", "Renamed"}}},      {"DELETE", list, nullptr},
      {"POST", list + "/tracks", {{"ids", {1}}}}, {"DELETE", list + "/tracks/1", nullptr},
      {"POST", list + "/move", {{"entry", 1}}},   {"POST", list + "/restore", nullptr},
  };
  for (const auto& [method, target, body] : edits) {
    // Each refusal is a 405 whose message suggests importing the file.
    const json out = call(method, target, body, 405);
    EXPECT_NE(out.at("error").get<std::string>().find("import it"), std::string::npos) << target;
  }
  EXPECT_EQ(get("/api/playlists").at("playlists").size(), 4u);
  // An id in the file range that matches no file gives 404.
  call("GET", "/api/playlists/" + std::to_string((int64_t{1} << 52) + 1) + "/tracks", nullptr, 404);
  // Saved as the user's own, it can be changed.
  const json own = call("POST", "/api/playlists/import", {{"path", lists + "/Trip.m3u8"}}, 201);
  EXPECT_FALSE(own.at("playlist").contains("file"));
  // The copy gets an ordinary id, below the file range.
  EXPECT_LT(own.at("playlist").at("id").get<int64_t>(), int64_t{1} << 52);

  // The same id after a restart (an index of its own: this process's first
  // player keeps the other); a file gone is gone from the list.
  fs::remove(music_.path() + "/Loose/junk.M3U");
  // A second index folder, so the new server starts from an empty index.
  server_ = std::make_unique<player_server>(music_.path(), dir_.path() + "/index again",
                                            data_ + "AUDIO_OUTPUT = \"fakesink sync=true\"\n");
  ASSERT_TRUE(server_->wait_for_library([](const json& l) { return l.at("tracks") == 4; }));
  ASSERT_TRUE(eventually([&] { return get("/api/playlists").at("playlists").size() == 4u; }))
      << get("/api/playlists");
  const json again = get("/api/playlists").at("playlists");
  // Mine and the imported Trip come first, so the file-backed Trip is at index 3 and still has its
  // old id.
  EXPECT_EQ(again.at(3).at("id"), trip.at("id"));
  // With junk gone, the symlinked file moves up to index 2.
  EXPECT_EQ(again.at(2).at("file"), "Lists/link.m3u");
  // The deleted file's old id no longer resolves.
  call("GET", junk, nullptr, 404);
}

}  // namespace
}  // namespace tamsel::test
