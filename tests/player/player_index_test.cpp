// The library index below the HTTP API, on tracks written straight into it:
// search pages whichever way they are planned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>

#include "command.h"
#include "index_reader.h"
#include "index_writer.h"
#include "library_index.h"
#include "search_query.h"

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
  constexpr int kTracks = 600;
  std::vector<audio_tags> written;
  {
    auto db = open_index_for_writing(path);
    index_writer writer(*db);
    std::mt19937 rng(3);
    std::vector<file_change> changes;
    for (int i = 0; i < kTracks; ++i) {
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
    writer.apply(changes);
  }
  index_reader reader(path);

  // One match per word, a prefix of two words, two words, and no match.
  const std::vector<std::string> searches = {"love", "nigh", "lo", "blue fire", "zzz", "river"};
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

}  // namespace
}  // namespace tamsel::test
