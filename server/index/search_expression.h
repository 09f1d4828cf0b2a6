// Turning what a user typed into an FTS5 query that cannot be anything but a
// search: each whitespace-separated word becomes a quoted prefix phrase
// ("word"*), with double quotes inside doubled, so no FTS5 operator, column
// filter or syntax error can come from the text. The expression is then
// bound as a parameter of MATCH, never spliced into SQL.
#pragma once

#include <string>
#include <string_view>

namespace tamsel::player {

// At most this many words count; the rest are dropped.
constexpr size_t kMaxSearchWords = 16;

// The MATCH expression for `text`, or "" when it holds no word to search for
// (only blanks or punctuation): the caller then applies no filter.
std::string fts_match_expression(std::string_view text);

}  // namespace tamsel::player
