#include "index/search_expression.h"

#include <cctype>

namespace tamsel::player {
namespace {

// FTS5's unicode61 tokenizer drops ASCII punctuation; a word made of nothing
// else would be an empty phrase. Non-ASCII bytes may be letters, so they count.
bool has_searchable(std::string_view word) {
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) return true;
  }
  return false;
}

}  // namespace

std::string fts_match_expression(std::string_view text) {
  std::string out;
  size_t words = 0;
  size_t pos = 0;
  while (pos < text.size() && words < kMaxSearchWords) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view word = text.substr(pos, end - pos);
    pos = end;
    if (word.empty() || !has_searchable(word)) continue;
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += "\"*";
    ++words;
  }
  return out;
}

}  // namespace tamsel::player
