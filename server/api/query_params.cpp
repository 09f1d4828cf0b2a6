/*
 * Decodes percent-escapes for query values and path segments, and reads bounded decimal counts.
 * query_string splits a raw query at '&' and '=', decoding each value once when it is built. Names
 * stay undecoded views into the raw text. Look-ups scan the pairs in order. A value that failed to
 * decode is reported through the malformed flag rather than treated as absent.
 */
#include "api/query_params.h"

namespace tamsel::player {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(std::string_view text, bool plus_is_space, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      *out += ' ';
    } else if (c == '%') {
      // An escape needs two more characters: for "%4" (size 2, i 0), 2 >= 2 refuses it.
      if (i + 2 >= text.size()) return false;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return false;
      const char decoded = static_cast<char>(high * 16 + low);
      if (decoded == '\0') return false;
      *out += decoded;
      // Skips the two hex digits just consumed; the loop's ++i then moves past them.
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

}  // namespace

bool percent_decode(std::string_view text, std::string* out) {
  return decode(text, true, out);
}

bool percent_decode_segment(std::string_view text, std::string* out) {
  return decode(text, false, out);
}

query_string::query_string(std::string_view raw) {
  size_t pos = 0;
  // The <= lets an empty query or a trailing '&' still add one pair with an empty name. "a=1&b"
  // gives "a" decoded to "1" and a bare "b" whose value "" counts as decoded.
  while (pos <= raw.size()) {
    size_t end = raw.find('&', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view text = raw.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = text.find('=');
    pair p{text.substr(0, eq), true, {}};
    if (eq != std::string_view::npos) p.decoded = percent_decode(text.substr(eq + 1), &p.value);
    pairs_.push_back(std::move(p));
  }
}

const query_string::pair* query_string::first(std::string_view key) const {
  for (const pair& p : pairs_) {
    // With duplicate names, only the earliest pair is ever found.
    if (p.name == key) return &p;
  }
  return nullptr;
}

std::optional<std::string_view> query_string::find(std::string_view key, bool* malformed) const {
  const pair* p = first(key);
  if (p == nullptr) return std::nullopt;
  if (!p->decoded) {
    *malformed = true;
    return std::nullopt;
  }
  return p->value;
}

bool query_string::has(std::string_view key) const {
  return first(key) != nullptr;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key,
                                       bool* malformed) {
  // The parsed pairs own the decoded value the view points into: keep them
  // until it is copied.
  const query_string pairs(query);
  const std::optional<std::string_view> value = pairs.find(key, malformed);
  if (!value) return std::nullopt;
  return std::string(*value);
}

bool parse_count(std::string_view text, int64_t max, int64_t* out) {
  // At most 18 digits keeps value * 10 within int64_t, so the loop cannot overflow before the max
  // check.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

}  // namespace tamsel::player
