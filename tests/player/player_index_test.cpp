// The library index below the HTTP API, on tracks written straight into it:
// search pages whichever way they are planned, the Unicode order of names,
// and indexes of other versions or shapes met at open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "command.h"
#include "index/reader.h"
#include "index/schema.h"
#include "index/search_expression.h"
#include "index/sort_key.h"
#include "index/sqlite.h"
#include "index/writer.h"

namespace tamsel::test {
namespace {

using namespace tamsel::player;

const char* const kWords[] = {"love", "night", "blue", "river", "fire", "lonely", "nightfall"};

std::string some_words(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// Whether a word of `text` starts with `prefix` (as the search matches).
bool has_word_prefix(const std::string& text, const std::string& prefix) {
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (word.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::vector<int64_t> ids(const result_page<track_row>& page) {
  std::vector<int64_t> out;
  for (const track_row& t : page.rows) out.push_back(t.id);
  return out;
}

TEST(PlayerIndex, SearchPagesAreTheSameWhicheverWayTheyArePlanned) {
  temp_dir dir;
  const std::string path = index_path(dir.path());
  constexpr int kSpread = 600, kClustered = 60, kTracks = kSpread + kClustered;
  std::vector<audio_tags> written;
  {
    auto db = open_index_for_writing(path);
    index_writer writer(*db);
    std::mt19937 rng(3);
    std::vector<file_change> changes;
    for (int i = 0; i < kSpread; ++i) {
      file_change change;
      change.path = "/music/" + std::to_string(i) + ".flac";
      change.tags.title = some_words(rng, 2);
      change.tags.artist = "artist " + some_words(rng, 1);
      change.tags.album = some_words(rng, 1) + " " + std::to_string(i % 13);
      change.tags.track = static_cast<int>(rng() % 4);  // ties, broken by id
      change.tags.year = 2000 + static_cast<int>(rng() % 3);
      change.tags.duration = static_cast<double>(rng() % 5);
      change.tags.format = audio_format::flac;
      written.push_back(change.tags);
      changes.push_back(std::move(change));
    }
    // One artist's tracks, last in artist order: dense enough for a walk,
    // but all past the part of the order a walk expects to cover.
    for (int i = 0; i < kClustered; ++i) {
      file_change change;
      change.path = "/music/z" + std::to_string(i) + ".flac";
      change.tags.title = some_words(rng, 2);
      change.tags.artist = "zzz band";
      change.tags.album = "zzz " + std::to_string(i % 3);
      change.tags.track = i % 5;
      change.tags.format = audio_format::flac;
      written.push_back(change.tags);
      changes.push_back(std::move(change));
    }
    writer.apply(changes);
  }
  index_reader reader(path);

  // One match per word, a prefix of two words, two words, and no match.
  // (and one artist's name).
  const std::vector<std::string> searches = {"love", "nigh",  "lo", "blue fire",
                                             "qqq",  "river", "zzz"};
  for (const std::string& text : searches) {
    int64_t expected_total = 0;
    for (const audio_tags& tags : written) {
      std::istringstream words(text);
      std::string word;
      bool all = true;
      while (words >> word) {
        all = all && (has_word_prefix(tags.title, word) || has_word_prefix(tags.artist, word) ||
                      has_word_prefix(tags.album, word));
      }
      expected_total += all ? 1 : 0;
    }
    for (int order = 0; order <= static_cast<int>(track_order::added); ++order) {
      for (bool descending : {false, true}) {
        for (auto [offset, limit] : {std::pair<int64_t, int64_t>{0, 10},
                                     {0, 1000},
                                     {7, 3},
                                     {45, 20},
                                     {expected_total - 2, 5},
                                     {expected_total, 5}}) {
          if (offset < 0) continue;
          SCOPED_TRACE(text + " order " + std::to_string(order) + (descending ? " desc" : "") +
                       " offset " + std::to_string(offset) + " limit " + std::to_string(limit));
          list_query query;
          query.match = fts_match_expression(text);
          query.descending = descending;
          query.offset = offset;
          query.limit = limit;
          // Unknown library size: every match sorted; known: the order's
          // index walked whenever that is cheaper.
          const auto sorted = reader.tracks(query, static_cast<track_order>(order));
          query.library_tracks = kTracks;
          const auto walked = reader.tracks(query, static_cast<track_order>(order));
          EXPECT_EQ(sorted.total, expected_total);
          EXPECT_EQ(walked.total, expected_total);
          EXPECT_EQ(ids(walked), ids(sorted));
          EXPECT_EQ(static_cast<int64_t>(sorted.rows.size()),
                    std::clamp<int64_t>(expected_total - offset, 0, limit));
        }
      }
    }
  }
}

file_change track_change(const std::string& path, const std::string& title,
                         const std::string& artist, const std::string& album) {
  file_change change;
  change.path = path;
  change.size = 1;
  change.tags.title = title;
  change.tags.artist = artist;
  change.tags.album = album;
  change.tags.format = audio_format::mp3;
  return change;
}

std::vector<std::string> track_titles(index_reader& reader, track_order order,
                                      bool descending = false) {
  list_query query;
  query.limit = 1000;
  query.descending = descending;
  std::vector<std::string> out;
  for (const track_row& t : reader.tracks(query, order).rows) out.push_back(t.title);
  return out;
}

TEST(PlayerIndex, NamesSortByUnicodeIgnoringCase) {
  temp_dir dir;
  const std::string path = index_path(dir.path());
  {
    auto db = open_index_for_writing(path);
    index_writer writer(*db);
    // Inserted in this order, so ids rise down the list: equal names (case
    // aside) keep it.
    writer.apply({
        track_change("/m/1.mp3", "Zebra", "Zed", "Zoo"),
        track_change("/m/2.mp3", "édith", "édith piaf", "Échos"),
        track_change("/m/3.mp3", "apple", "Ärzte", "Ärger"),
        track_change("/m/4.mp3", "Ólafur", "Ólafur Arnalds", "Living Room Songs"),
        track_change("/m/5.mp3", "Ärzte", "Björk", "Homogenic"),
        track_change("/m/6.mp3", "Edith", "abba", "Arrival"),
        track_change("/m/7.mp3", "Apple", "ABBA", "arrival"),
        track_change("/m/8.mp3", "Ωmega", "Ωmega Band", "Ωmega"),
        track_change("/m/9.mp3", "10 Years", "Zed", "Zoo"),
        track_change("/m/a\xff\xfe.mp3", "", "Zed", "\xc3("),  // ill-formed UTF-8: no crash
    });
  }
  index_reader reader(path);
  const std::vector<std::string> by_title = {"10 Years", "a\xff\xfe", "apple",  "Apple", "Ärzte",
                                             "Edith",    "édith",     "Ólafur", "Zebra", "Ωmega"};
  const auto titles = track_titles(reader, track_order::title);
  // Where U+FFFD goes is ICU's business; that the rest is in order is ours.
  std::vector<std::string> without_bad = titles, expected = by_title;
  std::erase(without_bad, "a\xff\xfe");
  std::erase(expected, "a\xff\xfe");
  EXPECT_EQ(without_bad, expected);
  EXPECT_EQ(titles.size(), by_title.size());
  EXPECT_EQ(track_titles(reader, track_order::title, true),
            std::vector<std::string>(titles.rbegin(), titles.rend()));
  // By artist, then album: abba and ABBA are one artist but two albums
  // ("Arrival" and "arrival" differ only in case: ties keep id order).
  const auto by_artist = track_titles(reader, track_order::artist);
  EXPECT_EQ(std::vector<std::string>(by_artist.begin(), by_artist.begin() + 8),
            (std::vector<std::string>{"Edith", "Apple", "apple", "Ärzte", "édith", "Ólafur",
                                      "Zebra", "10 Years"}));

  std::vector<std::string> artists;
  for (const artist_row& a : reader.artists({}).rows) artists.push_back(a.name);
  // "abba" and "ABBA" are two names of equal rank.
  EXPECT_EQ(artists, (std::vector<std::string>{"ABBA", "abba", "Ärzte", "Björk", "édith piaf",
                                               "Ólafur Arnalds", "Zed", "Ωmega Band"}));
  std::vector<std::string> albums;
  for (const album_row& a : reader.albums({}, album_order::title).rows) albums.push_back(a.title);
  std::erase(albums, "\xc3(");
  EXPECT_EQ(albums, (std::vector<std::string>{"Ärger", "Arrival", "arrival", "Échos", "Homogenic",
                                              "Living Room Songs", "Zoo", "Ωmega"}));
}

// The first schema: names ordered by SQLite's NOCASE, no sort keys.
constexpr const char* kSchemaVersion1 = R"sql(
CREATE TABLE albums(id INTEGER PRIMARY KEY, artist TEXT NOT NULL, title TEXT NOT NULL,
  year INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0, has_cover INTEGER NOT NULL DEFAULT 0, added INTEGER NOT NULL,
  UNIQUE(artist, title));
CREATE INDEX albums_by_artist ON albums(artist COLLATE NOCASE, title COLLATE NOCASE, id);
CREATE TABLE tracks(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL, title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL,
  album_artist TEXT NOT NULL, group_artist TEXT NOT NULL, track INTEGER NOT NULL,
  disc INTEGER NOT NULL, year INTEGER NOT NULL, genre TEXT NOT NULL, duration REAL NOT NULL,
  format TEXT NOT NULL, album_id INTEGER NOT NULL, has_picture INTEGER NOT NULL, cover_file TEXT,
  added INTEGER NOT NULL);
CREATE INDEX tracks_by_title ON tracks(title COLLATE NOCASE, id);
CREATE TABLE unreadable(path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL)
  WITHOUT ROWID;
INSERT INTO albums VALUES (70, 'Old', 'Album', 0, 1, 1.0, 0, 0);
INSERT INTO tracks VALUES (500, '/old/x.mp3', 1, 1, 'Old track', 'Old', 'Album', '', 'Old', 1, 0,
  0, '', 1.0, 'mp3', 70, 0, NULL, 0);
)sql";

// The second: sort keys, but one album for the loose files of all folders.
constexpr const char* kSchemaVersion2 = R"sql(
CREATE TABLE index_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE albums(id INTEGER PRIMARY KEY, artist TEXT NOT NULL, title TEXT NOT NULL,
  artist_key BLOB NOT NULL, title_key BLOB NOT NULL, year INTEGER NOT NULL DEFAULT 0,
  track_count INTEGER NOT NULL DEFAULT 0, duration REAL NOT NULL DEFAULT 0,
  has_cover INTEGER NOT NULL DEFAULT 0, added INTEGER NOT NULL, UNIQUE(artist, title));
CREATE TABLE tracks(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL, title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL,
  album_artist TEXT NOT NULL, group_artist TEXT NOT NULL, title_key BLOB NOT NULL,
  artist_key BLOB NOT NULL, album_key BLOB NOT NULL, track INTEGER NOT NULL,
  disc INTEGER NOT NULL, year INTEGER NOT NULL, genre TEXT NOT NULL, duration REAL NOT NULL,
  format TEXT NOT NULL, album_id INTEGER NOT NULL, has_picture INTEGER NOT NULL, cover_file TEXT,
  added INTEGER NOT NULL);
CREATE TABLE unreadable(path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL)
  WITHOUT ROWID;
INSERT INTO albums VALUES (70, '', '', x'', x'', 0, 1, 1.0, 0, 0);
INSERT INTO tracks VALUES (500, '/old/x.mp3', 1, 1, 'Old track', '', '', '', '', x'', x'', x'', 1,
  0, 0, '', 1.0, 'mp3', 70, 0, NULL, 0);
)sql";

TEST(PlayerIndex, AnIndexOfAnotherVersionOrShapeIsRebuiltOrRekeyed) {
  struct index_case {
    std::string name;
    std::string sql;  // run on a fresh database file ("" for none)
    std::string raw;  // or the file's bytes
    bool keeps_tracks;
    int64_t ids_above = 0;     // the highest id the old index had given
    bool keys_remade = false;  // kept, with its sort keys made again
  };
  // The version a new index gets.
  std::string current_version;
  {
    temp_dir fresh;
    auto db = open_index_for_writing(index_path(fresh.path()));
    sqlite_stmt version(*db, "PRAGMA user_version");
    ASSERT_TRUE(version.step());
    current_version = std::to_string(version.int_at(0));
  }
  const index_case table[] = {
      {"version 1", std::string(kSchemaVersion1) + "PRAGMA user_version = 1;", "", false, 500},
      {"version 2", std::string(kSchemaVersion2) + "PRAGMA user_version = 2;", "", false, 500},
      {"a later version", "CREATE TABLE t(x); PRAGMA user_version = 99;", "", false},
      {"this version in the shape of version 1",
       std::string(kSchemaVersion1) +
           "CREATE TABLE index_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
           "INSERT INTO index_meta VALUES ('collation', '" +
           sort_collator().version() + "'); PRAGMA user_version = " + current_version + ";",
       "", false, 500},
      {"an empty file", "", "", false},
      {"not a database", "", std::string(4096, 'x'), false},
      {"the first page of a database", "", "SQLite format 3" + std::string(1, '\0') + "\x10",
       false},
      // The current schema, its keys made by another collation (here:
      // garbled): remade in place, ids kept.
      {"keys of another collation",
       "UPDATE tracks SET title_key = x'00', artist_key = x'00', album_key = x'00';"
       "UPDATE albums SET artist_key = x'00', title_key = x'00';"
       "UPDATE index_meta SET value = 'icu-root-secondary-0.0' WHERE key = 'collation';",
       "", true, 0, true},
      // An older version that lacks only columns: brought up to date in
      // place, ids kept.
      {"version 7 (no device, inode, available)",
       "ALTER TABLE tracks DROP COLUMN device; ALTER TABLE tracks DROP COLUMN inode;"
       "ALTER TABLE tracks DROP COLUMN available; PRAGMA user_version = 7;",
       "", true},
      {"version 8 (no available)",
       "ALTER TABLE tracks DROP COLUMN available; PRAGMA user_version = 8;", "", true},
  };
  for (const index_case& c : table) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = index_path(dir.path());
    std::map<std::string, int64_t> before;
    if (c.keeps_tracks) {
      auto db = open_index_for_writing(path);
      index_writer writer(*db);
      writer.apply({track_change("/m/b.mp3", "Éclair", "A", "B"),
                    track_change("/m/a.mp3", "Zulu", "A", "B"),
                    track_change("/m/c.mp3", "delta", "A", "B")});
    }
    if (!c.sql.empty()) {
      sqlite_db db(path, false);
      db.exec(c.sql.c_str());
    } else {
      std::ofstream(path, std::ios::binary) << c.raw;
    }

    auto db = open_index_for_writing(path);
    EXPECT_EQ(sort_keys_outdated(*db), c.keys_remade);
    if (sort_keys_outdated(*db)) remake_sort_keys(*db);
    EXPECT_FALSE(sort_keys_outdated(*db));
    index_writer writer(*db);
    writer.apply({track_change("/m/new.mp3", "Ärger", "A", "B")});
    index_reader reader(path);
    const auto titles = track_titles(reader, track_order::title);
    if (c.keeps_tracks) {
      EXPECT_EQ(titles, (std::vector<std::string>{"Ärger", "delta", "Éclair", "Zulu"}));
      // Rekeying leaves ids alone: the first file written is still id 1.
      list_query query;
      query.match = fts_match_expression("eclair");
      const auto page = reader.tracks(query, track_order::title);
      ASSERT_EQ(page.rows.size(), 1u);
      EXPECT_EQ(page.rows[0].id, 1);
    } else {
      EXPECT_EQ(titles, std::vector<std::string>{"Ärger"});
      // A new index gives ids above the old one's, so an id kept from
      // before never names another file or album.
      const auto page = reader.tracks({}, track_order::title);
      ASSERT_EQ(page.rows.size(), 1u);
      EXPECT_EQ(page.rows[0].id, c.ids_above + 1);
      EXPECT_GT(page.rows[0].album_id, c.ids_above == 0 ? 0 : 70);
    }
    // Opened again, the index is kept as it is now.
    db.reset();
    auto again = open_index_for_writing(path);
    EXPECT_EQ(track_titles(reader, track_order::title), titles);
  }
}

// What makes genres one, and how a name is searched outside the search
// index: as the index searches, case and accents aside.
TEST(PlayerIndex, GenreKeysAndNameSearchFoldCaseAsTheSearchDoes) {
  const std::pair<const char*, const char*> same_genre[] = {
      {"Rock", "rock"},
      {"ROCK", "rock"},
      {"\xc3\x89lectro", "\xc3\xa9lectro"},   // Électro, électro
      {"E\xcc\x81lectro", "\xc3\xa9lectro"},  // decomposed: the same text
      {"Stra\xc3\x9f"
       "e",
       "STRASSE"},                        // ß folds to ss
      {"\xef\xbc\xa1mbient", "ambient"},  // a full-width letter
      {"\xce\xa3\xce\x9f\xce\xa5\xce\x9b", "\xcf\x83\xce\xbf\xcf\x85\xce\xbb"},  // ΣΟΥΛ, σουλ
      {"", ""},
  };
  for (const auto& [a, b] : same_genre) {
    SCOPED_TRACE(a);
    EXPECT_EQ(genre_key(a), genre_key(b));
  }
  for (const auto& [a, b] : std::initializer_list<std::pair<const char*, const char*>>{
           {"\xc3\x89lectro", "Electro"}, {"Rock", "Rock "}, {"R&B", "RB"}, {"Pop", ""}}) {
    SCOPED_TRACE(a);
    EXPECT_NE(genre_key(a), genre_key(b));
  }
  // Ill-formed UTF-8 gets a key, and always the same one.
  EXPECT_EQ(genre_key("\xff"
                      "x"),
            genre_key("\xff"
                      "x"));

  struct search_case {
    const char* typed;
    const char* name;
    bool matches;
  };
  const search_case table[] = {
      {"jazz", "Jazz", true},
      {"JAZ", "Acid Jazz", true},
      {"azz", "Jazz", false},  // a word's start, not any part of it
      {"hop", "Hip-Hop", true},
      {"hip-h", "Hip-Hop", true},
      {"hip-h", "Hop Hip", false},  // the parts of a word typed, in a row
      {"electro", "\xc3\x89lectro Swing", true},
      {"\xc3\xa9lectro", "Electro", true},
      {"agy", "\xc3\x84gyptisch", true},
      {"swing electro", "\xc3\x89lectro Swing", true},  // every word, in any order
      {"swing jazz", "\xc3\x89lectro Swing", false},
      {"r&b", "R&B", true},
      {"b", "R&B", true},
      {"rock", "", false},
      {"", "Jazz", true},     // nothing typed: every name
      {" & ", "Jazz", true},  // only punctuation: nothing typed
      {"\"", "Jazz", true},
      {"j\"a", "J A", true},  // a quote splits as in the index
      {"\xff", "\xff", true},
  };
  for (const search_case& c : table) {
    SCOPED_TRACE(std::string(c.typed) + " in " + c.name);
    EXPECT_EQ(name_search(c.typed).matches(c.name), c.matches);
  }
  EXPECT_TRUE(name_search("  ").empty());
  EXPECT_FALSE(name_search("a").empty());
}

// An index of version 9 (genres by their exact text, tracks of a folder's
// album without its name) is brought up to date in place: ids kept, genres
// one whatever their case, such a track named and sorted by its folder.
TEST(PlayerIndex, AVersion9IndexGetsGenreKeysAndFolderAlbumNames) {
  temp_dir dir;
  const std::string path = index_path(dir.path());
  {
    auto db = open_index_for_writing(path);
    index_writer writer(*db);
    auto with_genres = [](file_change change, std::vector<std::string> genres) {
      change.tags.genres = std::move(genres);
      return change;
    };
    writer.apply({with_genres(track_change("/m/a.mp3", "One", "A", "Album"), {"Rock"}),
                  with_genres(track_change("/m/b.mp3", "Two", "A", "Album"), {"rock"}),
                  with_genres(track_change("/m/c.mp3", "Three", "A", "Other"), {"Rock", "rock"}),
                  track_change("/m/zz loose/d.mp3", "Four", "A", "")});
  }
  {
    sqlite_db db(path, false);
    db.exec(R"sql(
      DROP TRIGGER track_genres_delete;
      CREATE TABLE old_genres AS SELECT genre, track_id, album_id FROM track_genres;
      INSERT INTO old_genres SELECT 'rock', 3, album_id FROM track_genres WHERE track_id = 3;
      DROP TABLE track_genres;
      CREATE TABLE track_genres(genre TEXT NOT NULL, track_id INTEGER NOT NULL,
        album_id INTEGER NOT NULL, PRIMARY KEY(genre, track_id)) WITHOUT ROWID;
      INSERT INTO track_genres SELECT * FROM old_genres;
      DROP TABLE old_genres;
      CREATE INDEX track_genres_by_track ON track_genres(track_id);
      CREATE INDEX track_genres_by_album ON track_genres(genre, album_id);
      CREATE TRIGGER track_genres_delete AFTER DELETE ON tracks BEGIN
        DELETE FROM track_genres WHERE track_id = old.id;
      END;
      UPDATE tracks SET album = '', album_key = x'' WHERE path LIKE '/m/zz loose/%';
      PRAGMA user_version = 9;)sql");
  }
  std::string rebuilt;
  auto db = open_index_for_writing(path, &rebuilt);
  EXPECT_EQ(rebuilt, "");
  EXPECT_FALSE(sort_keys_outdated(*db));
  index_reader reader(path);
  const auto genres = reader.genres({}).rows;
  ASSERT_EQ(genres.size(), 2u);
  EXPECT_EQ(genres[0].name, "");
  EXPECT_EQ(genres[1].name, "Rock");  // two tracks spell it so, one "rock"
  EXPECT_EQ(genres[1].track_count, 3);
  EXPECT_EQ(genres[1].album_count, 2);
  list_query rock;
  rock.genre = "ROCK";
  EXPECT_EQ(reader.tracks(rock, track_order::title).total, 3);
  const auto by_album = reader.tracks({}, track_order::album).rows;
  ASSERT_EQ(by_album.size(), 4u);
  EXPECT_EQ(by_album[3].title, "Four");
  EXPECT_EQ(by_album[3].album, "zz loose");
  EXPECT_EQ(by_album[0].id, 1);
  list_query search;
  search.match = fts_match_expression("loose");
  EXPECT_EQ(reader.tracks(search, track_order::title).total, 1);
  // A track written again keeps one row per genre; one removed takes its rows.
  index_writer writer(*db);
  writer.remove({"/m/c.mp3"});
  EXPECT_EQ(reader.genres({}).rows.at(1).track_count, 2);
}

TEST(PlayerIndex, IdsAreNeverGivenTwice) {
  temp_dir dir;
  const std::string path = index_path(dir.path());
  auto db = open_index_for_writing(path);
  index_writer writer(*db);
  writer.apply({track_change("/m/a.mp3", "A", "Artist", "One"),
                track_change("/m/b.mp3", "B", "Artist", "Two")});
  index_reader reader(path);
  auto first = reader.tracks({}, track_order::title).rows;
  ASSERT_EQ(first.size(), 2u);
  // The newest track and its album go; what comes next gets new ids.
  writer.remove({"/m/b.mp3"});
  writer.apply({track_change("/m/c.mp3", "C", "Artist", "Three")});
  const auto now = reader.tracks({}, track_order::title).rows;
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, first[0].id);
  EXPECT_GT(now[1].id, first[1].id);
  EXPECT_GT(now[1].album_id, first[1].album_id);
}

// The ids given are kept beside the index, so even an index lost whole
// (deleted with the cache, or overwritten so that nothing of it can be
// read) is made anew giving ids above them.
TEST(PlayerIndex, IdsStayAboveThoseGivenWhenTheIndexIsLost) {
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "overwritten");
    temp_dir dir;
    const std::string path = index_path(dir.path());
    int64_t highest_track = 0, highest_album = 0;
    {
      auto db = open_index_for_writing(path);
      index_writer writer(*db);
      writer.apply({track_change("/m/a.mp3", "A", "Artist", "One"),
                    track_change("/m/b.mp3", "B", "Artist", "Two")});
      for (const auto& t : index_reader(path).tracks({}, track_order::title).rows) {
        highest_track = std::max(highest_track, t.id);
        highest_album = std::max(highest_album, t.album_id);
      }
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    if (!deleted) std::ofstream(path, std::ios::binary) << std::string(65536, '\x33');
    std::string rebuilt;
    auto db = open_index_for_writing(path, &rebuilt);
    EXPECT_EQ(rebuilt.empty(), deleted);
    index_writer writer(*db);
    writer.apply({track_change("/m/a.mp3", "A", "Artist", "One")});
    const auto rows = index_reader(path).tracks({}, track_order::title).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(rows[0].id, highest_track);
    EXPECT_GT(rows[0].album_id, highest_album);
  }
}

}  // namespace
}  // namespace tamsel::test
