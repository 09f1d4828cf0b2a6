// Range and conditional requests for a file body (RFC 9110 sections 13 and
// 14): what to answer for a request's Range, If-Range, If-Match,
// If-None-Match, If-Modified-Since and If-Unmodified-Since headers, given the
// file's size and validators. Pure functions, no I/O: the HTTP server asks,
// then builds the response itself.
//
// Every parser here takes hostile input: anything malformed is treated as the
// RFC says a recipient must (mostly: as if the header were absent), never as
// an error of the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// The validators of a file as the server sends them.
struct file_validators {
  uint64_t size = 0;
  int64_t modified = 0;  // Last-Modified, seconds since the epoch (UTC)
  std::string etag;      // strong entity-tag with its quotes: "\"1a-2b-3c\""
};

// A strong entity-tag from what changes when the file does: its inode, size
// and modification time in nanoseconds.
std::string make_etag(uint64_t inode, uint64_t size, int64_t modified_ns);

// An HTTP-date (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT". Locale-free.
std::string format_http_date(int64_t unix_seconds);

// Parses the three HTTP-date forms a recipient must accept: IMF-fixdate,
// RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994"). Nothing when `text` is none of them.
std::optional<int64_t> parse_http_date(std::string_view text);

// One byte range, both ends inclusive, within the file.
struct byte_range {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t length() const { return last - first + 1; }
};

enum class range_outcome {
  whole,          // no usable Range: absent, malformed, another unit, or several ranges
  partial,        // one satisfiable range: 206
  unsatisfiable,  // one syntactically valid range that selects no byte: 416
};

struct range_request {
  range_outcome outcome = range_outcome::whole;
  byte_range range;  // for `partial`
};

// Reads a Range header value against a file of `size` bytes. Only a single
// range ("a-b", "a-", "-n") is served; several ranges are answered with the
// whole file, which RFC 9110 allows.
range_request parse_range(std::string_view header, uint64_t size);

// The request headers that decide a file reply; nullopt when absent.
struct conditional_headers {
  std::optional<std::string_view> if_match = std::nullopt;
  std::optional<std::string_view> if_none_match = std::nullopt;
  std::optional<std::string_view> if_modified_since = std::nullopt;
  std::optional<std::string_view> if_unmodified_since = std::nullopt;
  std::optional<std::string_view> if_range = std::nullopt;
  std::optional<std::string_view> range = std::nullopt;
};

// What to send for a file body.
struct file_reply_plan {
  unsigned status = 200;   // 200, 206, 304, 412 or 416
  bool sends_file = true;  // false for 304, 412 and 416: no file bytes
  uint64_t offset = 0;     // the file bytes to send: the whole file for 200,
  uint64_t length = 0;     // the range for 206
};

// Decides the reply to `method` with `headers` for a file with `validators`,
// in the order of RFC 9110 section 13.2.2: If-Match, If-Unmodified-Since,
// If-None-Match (which wins over If-Modified-Since), If-Modified-Since, then
// If-Range and Range. Range is honoured for GET and HEAD only.
file_reply_plan plan_file_reply(std::string_view method, const conditional_headers& headers,
                                const file_validators& validators);

}  // namespace tamsel
