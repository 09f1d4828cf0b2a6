// Reading the parameters of a raw query string ("q=a%20b&offset=100").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::player {

// Decodes %XX escapes and '+' (a space, as forms and URLSearchParams send
// it). False for a malformed escape or an encoded NUL.
bool percent_decode(std::string_view text, std::string* out);

// Decodes one segment of a path: %XX escapes only ('+' is itself). False for
// a malformed escape or an encoded NUL.
bool percent_decode_segment(std::string_view text, std::string* out);

// A raw query string split into its `key=value` pairs, each value decoded
// once. It views the raw text, which must outlive it.
class query_string {
 public:
  explicit query_string(std::string_view raw);

  // The decoded value of the first `key=...` pair ("" for a bare `key`);
  // nullopt when there is none. When that pair's value does not decode, the
  // result is nullopt too and `*malformed` is set.
  std::optional<std::string_view> find(std::string_view key, bool* malformed) const;

  // Whether some pair is named `key`, whatever its value.
  bool has(std::string_view key) const;

 private:
  struct pair {
    std::string_view name;
    bool decoded;
    std::string value;
  };
  const pair* first(std::string_view key) const;

  std::vector<pair> pairs_;
};

// query_string(query).find(key, malformed), for a single look-up.
std::optional<std::string> query_param(std::string_view query, std::string_view key,
                                       bool* malformed);

// A non-negative decimal integer of at most `max`, digits only.
bool parse_count(std::string_view text, int64_t max, int64_t* out);

}  // namespace tamsel::player
