// Turning what a user typed into an FTS5 query that cannot be anything but a
// search: each whitespace-separated word becomes a quoted prefix phrase
// ("word"*), with double quotes inside doubled, so no FTS5 operator, column
// filter or syntax error can come from the text. The expression is then
// bound as a parameter of MATCH, never spliced into SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsel::player {

// At most this many words count; the rest are dropped.
constexpr size_t kMaxSearchWords = 16;

// The MATCH expression for `text`, or "" when it holds no word to search for
// (only blanks or punctuation): the caller then applies no filter.
std::string fts_match_expression(std::string_view text);

// The same search for names the search index does not hold (genres): a name
// matches when each whitespace-separated word typed is found in it as the
// index would find it, case and accents aside: the word's parts (split
// where the index splits words) are parts of the name in a row, the last one
// the start of a part ("hop" finds "Hip-Hop", "hip-h" finds it too, "ip"
// does not; "electro" finds "Électro Swing").
class name_search {
 public:
  explicit name_search(std::string_view text);
  // Nothing to search for (only blanks or punctuation): every name matches.
  bool empty() const { return words_.empty(); }
  bool matches(std::string_view name) const;

 private:
  std::vector<std::vector<std::u16string>> words_;  // each word typed, in parts
};

}  // namespace tamsel::player
