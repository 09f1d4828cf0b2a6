// The user's data at the size of a large library: 100,000 tracks (written
// through the index's own writer), 200,000 plays over them, 1,000 playlists
// (one of 10,000 songs). Times, p50 and p99 over repeated runs:
//   - the history views' first page, and a page as the API gives it (the
//     page's ids, then their rows from the index);
//   - the songs list by plays, and smart playlists' first pages;
//   - each of those again right after a write (the kept counts dropped):
//     a favourite marked or unmarked, and a play counted;
//   - adding 1,000 songs to a playlist, moving one song in the 10,000-song
//     playlist, counting one play;
//   - the first sync of 100,000 new songs into the user's data.
// Usage: userdata_bench [TRACKS] [--keep] (default 100000). Everything lives
// in a temporary folder, removed at the end (--keep: left, for looking at
// query plans with sqlite3).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "index/reader.h"
#include "index/schema.h"
#include "index/sqlite.h"
#include "index/writer.h"
#include "userdata/user_store.h"

using namespace tamsel::player;
using clock_type = std::chrono::steady_clock;

namespace {

// Elapsed time since `start` in milliseconds as a double. It uses the steady clock, so a change to
// the wall clock during a run does not skew the samples.
double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// `times` is taken by value, so sorting it leaves the caller's samples alone. A quantile's index
// is q·n truncated and clamped to n−1: with n=200, p50 is element 100 and p99 is element 198. With
// n=50, p99 is element 49, the largest. `times` must not be empty.
void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&times](double q) {
    return times[std::min(times.size() - 1,
                          static_cast<size_t>(q * static_cast<double>(times.size())))];
  };
  std::printf("%-52s p50 %8.3f ms  p99 %8.3f ms  (n=%zu)\n", what, at(0.50), at(0.99),
              times.size());
}

// `between` runs before each timed run and outside the measured span. Its write therefore changes
// what `run` finds but not the time recorded. The result holds exactly `n` samples, in run order.
std::vector<double> repeat(int n, const std::function<void()>& run,
                           const std::function<void()>& between = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    if (between) between();
    const auto start = clock_type::now();
    run();
    times.push_back(ms_since(start));
  }
  return times;
}

// Indexed by i % 20, so each genre takes every 20th track: 5,000 "Rock" songs at 100,000 tracks.
const char* const kGenres[] = {"Rock",    "Jazz",   "Pop",   "Classical", "Electronic",
                               "Folk",    "Soul",   "Blues", "Hip-Hop",   "Metal",
                               "Country", "Reggae", "Latin", "Ambient",   "Punk",
                               "Funk",    "Disco",  "House", "Fado",      "Samba"};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // `--keep` is recognised only as the second argument, so a track count must come before it.
  const int64_t tracks = argc > 1 ? std::atoll(argv[1]) : 100000;
  const bool keep = argc > 2 && std::string(argv[2]) == "--keep";
  // `mkdtemp` rewrites the X's in `pattern` in place. After it succeeds, `pattern` holds the name
  // of the folder it created.
  char pattern[] = "/tmp/userdata-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  const std::string index_file = index_path(root + "/index");
  std::filesystem::create_directories(root + "/index");
  // A fixed seed makes every run draw the same plays, playlists, moves and played songs, so
  // timings compare across runs.
  std::mt19937_64 random(17);

  // ---- The index, through its writer, in batches as a scan writes ----
  auto start = clock_type::now();
  {
    // The writing connection and its writer live only in this block. They are destroyed before the
    // store, and later the reader, open the same index file.
    auto db = open_index_for_writing(index_file);
    index_writer writer(*db);
    std::vector<file_change> batch;
    for (int64_t i = 0; i < tracks; ++i) {
      file_change c;
      // Track 12345 becomes "/music/Artist 345/Album 1234/6 Song 12345.flac". Ten consecutive
      // tracks share an album, but the artist changes with every track.
      c.path = "/music/Artist " + std::to_string(i % 2000) + "/Album " + std::to_string(i / 10) +
               "/" + std::to_string(i % 10 + 1) + " Song " + std::to_string(i) + ".flac";
      // Size and mtime grow with `i`, so no two tracks share either.
      c.size = 1000000 + i;
      c.mtime_ns = 1600000000000000000 + i;
      c.tags.title = "Song " + std::to_string(i);
      c.tags.artist = "Artist " + std::to_string(i % 2000);
      c.tags.album = "Album " + std::to_string(i / 10);
      c.tags.genre = kGenres[i % 20];
      c.tags.genres = {c.tags.genre};
      c.tags.track = i % 10 + 1;
      // Years run 1960–2019 by i % 60, so the 1990s (i % 60 in 30..39) are a sixth of the tracks.
      // Durations run 120–359 s.
      c.tags.year = 1960 + i % 60;
      c.tags.duration = 120 + static_cast<double>(i % 240);
      c.tags.format = audio_format::flac;
      batch.push_back(std::move(c));
      // At 100,000 tracks this is 50 apply calls of 2,000 changes. The check after the loop writes
      // any remainder when the count is not a multiple of 2,000.
      if (batch.size() == 2000) {
        writer.apply(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) writer.apply(batch);
  }
  std::printf("index of %lld tracks written in %.1f s\n", static_cast<long long>(tracks),
              ms_since(start) / 1000);

  // ---- The user's data ----
  user_store store(root + "/data", index_file,
                   [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  std::string err;
  if (!store.open(&err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  start = clock_type::now();
  // Only this sync is timed. It runs before any play or playlist exists, so it measures the songs
  // alone.
  store.sync();
  std::printf("first sync of %lld new songs: %.1f ms\n", static_cast<long long>(tracks),
              ms_since(start));

  // 200,000 plays over the songs (a few played often, most once or never),
  // written in one transaction beside the store, as years of listening would.
  const int64_t plays = 2 * tracks;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  {
    // A connection of its own on the store's database file. All 200,000 plays go in one
    // BEGIN/COMMIT, not one commit per play.
    sqlite_db db(root + "/data/user.db", false);
    db.exec("BEGIN");
    sqlite_stmt play(db,
                     "UPDATE songs SET play_count = play_count + 1,"
                     " last_played = max(coalesce(last_played, 0), ?2) WHERE id = ?1");
    sqlite_stmt log(db, "INSERT INTO plays(song_id, at, heard) VALUES (?1, ?2, 200)");
    // The geometric draw with p = 3/tracks favours low ids: k=0 has probability 3e-5, so song 1
    // gets about 6 of 200,000 plays. Ids near 33,000 get about a third of that. Taking the draw
    // modulo `tracks` folds the long tail back into 1..tracks.
    std::geometric_distribution<int64_t> skewed(3.0 / static_cast<double>(tracks));
    for (int64_t i = 0; i < plays; ++i) {
      const int64_t song = 1 + skewed(random) % tracks;
      // Each play lands at a random second in the 400 days before `now`.
      const int64_t at = now - static_cast<int64_t>(random() % (400 * 86400));
      // Each statement is compiled once and reused. It is reset before new values are bound and
      // stepped again.
      play.reset();
      play.bind(1, song).bind(2, at);
      play.step();
      log.reset();
      log.bind(1, song).bind(2, at);
      log.step();
    }
    // Every 97th song becomes a favourite, 1,030 of them at 100,000 tracks. `now - id` makes
    // higher ids the more recent favourites.
    sqlite_stmt fav(db, "UPDATE songs SET favourite_since = ?1 - id WHERE id % 97 = 0");
    fav.bind(1, now);
    fav.step();
    db.exec("COMMIT");
  }

  // 999 playlists of 20 songs, and one of 10,000.
  start = clock_type::now();
  // ids[i] = i + 1, the same song ids the plays above were drawn from.
  std::vector<int64_t> ids(static_cast<size_t>(tracks));
  for (int64_t i = 0; i < tracks; ++i) ids[static_cast<size_t>(i)] = i + 1;
  for (int p = 0; p < 999; ++p) {
    const int64_t id = store.create_playlist("List " + std::to_string(p), std::nullopt);
    std::vector<int64_t> some;
    // Twenty songs drawn independently, so a playlist may hold the same song twice.
    for (int k = 0; k < 20; ++k) some.push_back(1 + static_cast<int64_t>(random() % tracks));
    store.add_to_playlist(id, some);
  }
  const int64_t big = store.create_playlist("The big one", std::nullopt);
  for (int64_t k = 0; k < 10000; k += 1000) {
    std::vector<int64_t> part;
    // Song 1 + (j·7919) mod tracks. At 100,000 tracks, 7919 shares no factor with 100,000, so j =
    // 0..9999 gives 10,000 different songs: j=1 is song 7920 and j=13 is song 2948. They are added
    // 1,000 per call.
    for (int64_t j = k; j < k + 1000; ++j) part.push_back(1 + (j * 7919) % tracks);
    store.add_to_playlist(big, part);
  }
  std::printf("1,000 playlists made in %.1f s\n\n", ms_since(start) / 1000);

  index_reader reader(index_file);
  // Writing the row count through a volatile keeps the row fetch from being dropped as unused. The
  // timing then covers the page's ids plus their rows from the index.
  auto with_rows = [&reader](const user_track_page& page) {
    volatile size_t n = reader.tracks_by_id(page.ids).size();
    (void)n;
  };
  // A write between runs: the kept counts are dropped and counted again.
  const int64_t toggled = ids[123];
  bool on = false;
  // `on = !on` flips the flag on each call, so the writes alternate between marking and unmarking
  // the favourite.
  auto write = [&] { store.set_track_favourite(toggled, on = !on); };
  auto play = [&] {
    const int64_t id = 1 + static_cast<int64_t>(random() % tracks);
    // A play of a random song at `now`. Used as the write between timed runs.
    store.record_listen({id, ""}, 200, 210, std::nullopt, now);
  };

  // The "after a write" cases run half as often (100), because each timed run pays for a write
  // before it.
  constexpr int kRuns = 200;
  const std::pair<const char*, history_view> views[] = {
      {"added", history_view::added},
      {"played", history_view::played},
      {"most played", history_view::most_played},
      {"favourites", history_view::favourites},
  };
  // `v = v` copies the structured binding into each lambda. Structured bindings cannot be captured
  // by name before C++20.
  for (const auto& [name, v] : views) {
    report((std::string("history: ") + name + ", first page").c_str(),
           repeat(kRuns, [&, v = v] { store.history(v, 0, 100); }));
    report((std::string("history: ") + name + ", first page with its rows").c_str(),
           repeat(kRuns, [&, v = v] { with_rows(store.history(v, 0, 100)); }));
    report((std::string("history: ") + name + ", first page after a favourite").c_str(),
           repeat(
               kRuns / 2, [&, v = v] { store.history(v, 0, 100); }, write));
    report((std::string("history: ") + name + ", first page after a play").c_str(),
           repeat(
               kRuns / 2, [&, v = v] { store.history(v, 0, 100); }, play));
  }
  list_query all;
  report("songs by plays, first page",
         repeat(kRuns, [&] { store.sorted_tracks(all, history_order::plays); }));
  report("songs by plays, first page after a play",
         repeat(
             kRuns / 2, [&] { store.sorted_tracks(all, history_order::plays); }, play));
  report("songs by last played, first page after a play",
         repeat(
             kRuns / 2, [&] { store.sorted_tracks(all, history_order::played); }, play));
  // What a page of the plain songs list (GET /api/tracks) adds: the plays
  // and last plays of its 100 ids, in one query.
  const size_t from = ids.size() / 2, to = std::min(ids.size(), from + 100);
  // At 100,000 tracks this is `from` = 50,000 and `to` = 50,100, so the page holds ids
  // 50,001..50,100.
  const std::vector<int64_t> page_ids(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                      ids.begin() + static_cast<std::ptrdiff_t>(to));
  report("stats of a page of 100 songs (the songs list's plays)",
         repeat(kRuns, [&] { store.stats_of(page_ids); }));
  list_query rock;
  rock.genre = "Rock";
  report("songs of a genre by last played, first page",
         repeat(kRuns, [&] { store.sorted_tracks(rock, history_order::played); }));
  report("songs of a genre by last played, after a play",
         repeat(
             kRuns / 2, [&] { store.sorted_tracks(rock, history_order::played); }, play));

  struct rule_case {
    const char* name;
    smart_rule rule;
  };
  std::vector<rule_case> rules;
  {
    smart_rule r;
    r.genre = "Rock";
    r.played_within_days = 30;
    rules.push_back({"smart: Rock played within 30 days", r});
  }
  {
    smart_rule r;
    r.min_plays = 3;
    r.order = smart_order::plays;
    rules.push_back({"smart: played 3 times or more, by plays", r});
  }
  {
    smart_rule r;
    r.year_from = 1990;
    r.year_to = 1999;
    r.not_played_within_days = 90;
    rules.push_back({"smart: 1990s not played within 90 days", r});
  }
  {
    smart_rule r;
    r.favourite = true;
    r.order = smart_order::added;
    rules.push_back({"smart: favourites, newest first", r});
  }
  {
    smart_rule r;
    r.genre = "Jazz";
    r.added_within_days = 3650;
    r.order = smart_order::title;
    rules.push_back({"smart: Jazz added within 10 years, by title", r});
  }
  {
    smart_rule r;
    r.artist = "Artist 7";
    r.min_plays = 1;
    rules.push_back({"smart: an artist's songs played at least once", r});
  }
  // Each smart playlist is created once, outside the timing. Only reading its first page is
  // measured: clean, then after a play.
  for (const rule_case& c : rules) {
    const int64_t id = store.create_playlist(c.name, c.rule);
    report((std::string(c.name) + ", first page").c_str(),
           repeat(kRuns, [&] { with_rows(store.playlist_tracks(id, 0, 100)); }));
    report((std::string(c.name) + ", after a play").c_str(),
           repeat(
               kRuns / 2, [&] { with_rows(store.playlist_tracks(id, 0, 100)); }, play));
  }
  report("10,000-song playlist, first page with its rows",
         repeat(kRuns, [&] { with_rows(store.playlist_tracks(big, 0, 100)); }));
  // Offset 9,900 reads the last 100 entries, timing a deep page against the first.
  report("10,000-song playlist, page at 9,900",
         repeat(kRuns, [&] { with_rows(store.playlist_tracks(big, 9900, 100)); }));

  // Edits.
  std::vector<int64_t> entries;
  {
    // `entries` holds the first 1,000 entries of the big playlist, as the page gives them. The
    // moves below draw among these rather than among song ids.
    const user_track_page page = store.playlist_tracks(big, 0, 1000);
    entries = page.entries;
  }
  report("move one song in the 10,000-song playlist", repeat(kRuns, [&] {
           const int64_t entry = entries[random() % entries.size()];
           const int64_t before = entries[random() % entries.size()];
           // When both draws pick the same entry, nullopt is passed rather than that entry as its
           // own anchor.
           store.move_in_playlist(big, entry,
                                  before == entry ? std::nullopt : std::optional<int64_t>(before));
         }));
  const int64_t target = store.create_playlist("Growing", std::nullopt);
  // Twenty runs of 1,000 songs each, so the playlist grows to 20,000 while it is timed. Later
  // samples add to a longer list.
  report("add 1,000 songs to a playlist", repeat(20, [&] {
           std::vector<int64_t> part;
           for (int j = 0; j < 1000; ++j)
             part.push_back(1 + static_cast<int64_t>(random() % tracks));
           store.add_to_playlist(target, part);
         }));
  // Fifty runs (kRuns / 4), each counting a play of a random song.
  report("count one play", repeat(kRuns / 4, [&] {
           const int64_t id = 1 + static_cast<int64_t>(random() % tracks);
           store.record_listen({id, ""}, 200, 210, std::nullopt, now);
         }));

  // With `--keep`, the folder is left in place and its path printed for inspecting query plans.
  if (keep) {
    std::printf("kept: %s\n", root.c_str());
  } else {
    std::filesystem::remove_all(root);
  }
  return 0;
}
