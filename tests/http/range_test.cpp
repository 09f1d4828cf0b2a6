// The Range and conditional logic on its own: HTTP dates, and the cases the
// file tests through the server do not reach (other methods, empty files,
// malformed tag lists).
#include "http/range.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// Each case pairs an input with the Unix seconds it must parse to, or nullopt for a reject. The
// accepted forms are the fixed-width GMT form, the form with a full weekday name and two-digit
// year, and the asctime form with a space-padded day. The rejects cover a lowercase zone, trailing
// text, a one-digit day, impossible dates (30 February, and 29 February 1900, which is not a leap
// year), hour 24, unknown month or weekday names and an ISO form.
TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
  constexpr int64_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // The values are worked from the example: "Nov 16" is ten days after "Nov  6", so kExample + 10
  // * 86400 seconds. The two-digit year "20" must be read in the 2000s, since a 1920 date would be
  // negative.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 16 08:49:37 1994", kExample + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Wednesday, 01-Jan-20 00:00:00 GMT", 1577836800},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT_EQ compares the optionals as a whole, so a reject case passes only if the parser
  // returns nullopt, not some value.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_http_date(text), expected) << text;
  }
}

// Round trip: every formatted value must be 29 characters, the fixed width of "Sun, 06 Nov 1994
// 08:49:37 GMT", and must parse back to the same seconds.
TEST(HttpDate, FormatsWhatItParses) {
  for (int64_t t : {int64_t{0}, int64_t{784111777}, int64_t{951825600}, int64_t{4102444799}}) {
    const std::string text = format_http_date(t);
    EXPECT_EQ(text.size(), 29u) << text;
    EXPECT_EQ(parse_http_date(text), t) << text;
  }
  // Pins the exact text, since the round trip alone would also pass for any other form the parser
  // accepts.
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// One plan_file_reply call: the request method, its conditional headers, the file's size, and the
// expected status with the byte span to send.
struct plan_case {
  const char* name;
  const char* method;
  conditional_headers headers;
  uint64_t size;
  unsigned status;
  uint64_t offset, length;
};

// Every case uses the same validators, differing only in size, with the tag "1-2-3", so a header
// matches exactly when it names that quoted tag.
TEST(PlanFileReply, CasesBeyondGetOnAFile) {
  const std::string etag = "\"1-2-3\"";
  // Worked example: "bytes=,, 2-3 ," skips the empty elements and keeps 2-3, an inclusive span, so
  // offset 2 and length 2. Malformed tag lists match nothing and give the full 200, and a garbage
  // If-Range drops the Range. An empty file answers any range with 416 but serves a plain GET.
  const plan_case cases[] = {
      {"POST ignores Range", "POST", {.range = "bytes=0-9"}, 100, 200, 0, 100},
      {"POST with a matching If-None-Match",
       "POST",
       {.if_none_match = "\"1-2-3\""},
       100,
       412,
       0,
       0},
      {"POST ignores If-Modified-Since",
       "POST",
       {.if_modified_since = "Sun, 06 Nov 2094 08:49:37 GMT"},
       100,
       200,
       0,
       100},
      {"empty file, open range", "GET", {.range = "bytes=0-"}, 0, 416, 0, 0},
      {"empty file, suffix", "GET", {.range = "bytes=-1"}, 0, 416, 0, 0},
      {"empty file, no range", "GET", {}, 0, 200, 0, 0},
      {"empty list elements", "GET", {.range = "bytes=,, 2-3 ,"}, 100, 206, 2, 2},
      {"tags without a comma", "GET", {.if_none_match = "\"x\" \"1-2-3\""}, 100, 200, 0, 100},
      {"unterminated tag", "GET", {.if_none_match = "\"1-2-3"}, 100, 200, 0, 100},
      {"tag with a space inside", "GET", {.if_none_match = "\"1-2 3\""}, 100, 200, 0, 100},
      {"If-Range without Range", "GET", {.if_range = "\"x\""}, 100, 200, 0, 100},
      {"If-Range garbage",
       "GET",
       {.if_range = "yesterday", .range = "bytes=0-0"},
       100,
       200,
       0,
       100},
      {"If-Match star", "GET", {.if_match = "*"}, 100, 200, 0, 100},
      {"If-Match wins over If-Unmodified-Since",
       "GET",
       {.if_match = "\"1-2-3\"", .if_unmodified_since = "Thu, 01 Jan 1970 00:00:00 GMT"},
       100,
       200,
       0,
       100},
  };
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.name);
    file_validators validators{c.size, 1000, etag};
    const file_reply_plan plan = plan_file_reply(c.method, c.headers, validators);
    EXPECT_EQ(plan.status, c.status);
    // Offset and length are compared only when the plan sends the file, so the zeros in the 412
    // and 416 rows are never checked.
    if (plan.sends_file) {
      EXPECT_EQ(plan.offset, c.offset);
      EXPECT_EQ(plan.length, c.length);
    }
  }
}

}  // namespace
}  // namespace tamsel
