// Reading the parameters of a raw query string ("q=a%20b&offset=100").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::player {

// Decodes %XX escapes and '+' (a space, as forms and URLSearchParams send
// it). False for a malformed escape or an encoded NUL.
bool percent_decode(std::string_view text, std::string* out);

// The decoded value of the first `key=...` pair; nullopt when there is none.
// A malformed value is reported through `*malformed`.
std::optional<std::string> query_param(std::string_view query, std::string_view key,
                                       bool* malformed);

// A non-negative decimal integer of at most `max`, digits only.
bool parse_count(std::string_view text, int64_t max, int64_t* out);

}  // namespace tamsel::player
