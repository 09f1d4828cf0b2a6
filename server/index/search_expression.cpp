/*
 * Turns typed text into two forms of the same word search: an FTS5 MATCH expression for the
 * columns the index holds, and a matcher for names it does not hold. Both split the text at ASCII
 * whitespace and keep at most kMaxSearchWords words that have something to search for. name_search
 * further splits each word with search_words, so its comparison follows the index's own tokenizer
 * rather than the raw bytes.
 */
#include "index/search_expression.h"

#include <cctype>

#include "index/sort_key.h"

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
  // `words` counts only the phrases written out, so punctuation-only words do not use up the
  // limit.
  while (pos < text.size() && words < kMaxSearchWords) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view word = text.substr(pos, end - pos);
    pos = end;
    // Trailing whitespace leaves an empty word at the end; it is skipped here.
    if (word.empty() || !has_searchable(word)) continue;
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      // Doubling keeps the phrase closed: `a"b` becomes `"a""b"*`.
      if (c == '"') out += '"';
      out += c;
    }
    out += "\"*";
    ++words;
  }
  return out;
}

name_search::name_search(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && words_.size() < kMaxSearchWords) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::vector<std::u16string> parts = search_words(text.substr(pos, end - pos));
    pos = end;
    // A word that gives no parts (punctuation only) is dropped and does not count toward
    // kMaxSearchWords.
    if (!parts.empty()) words_.push_back(std::move(parts));
  }
}

bool name_search::matches(std::string_view name) const {
  if (words_.empty()) return true;
  const std::vector<std::u16string> parts = search_words(name);
  auto found = [&parts](const std::vector<std::u16string>& word) {
    // Slides the typed word's parts along the name's parts: "hip-h" gives {hip, h}, and against
    // "Hip-Hop" ({hip, hop}) at first = 0 "hip" equals "hip" and "hop" starts with "h".
    for (size_t first = 0; first + word.size() <= parts.size(); ++first) {
      bool all = true;
      for (size_t i = 0; i < word.size() && all; ++i) {
        const std::u16string& part = parts[first + i];
        // Parts before the last must match whole; only the last may be a prefix, so "ip" does not
        // find "hip".
        all = i + 1 == word.size() ? part.starts_with(word[i]) : part == word[i];
      }
      if (all) return true;
    }
    return false;
  };
  for (const auto& word : words_) {
    if (!found(word)) return false;
  }
  return true;
}

}  // namespace tamsel::player
