/*
 * Implements http/range.h for file replies: quoted ETags built from inode, size and nanosecond
 * mtime, HTTP dates formatted and parsed in three forms by plain calendar arithmetic, and
 * single-range Range parsing. plan_file_reply applies If-Match or If-Unmodified-Since, then
 * If-None-Match or If-Modified-Since, then Range gated by If-Range, and returns the first refusal
 * (412, 304 or 416), otherwise a partial or whole-file plan. A malformed entity-tag list fails to
 * match, while an unparsable date or Range is ignored.
 */
#include "http/range.h"
#include "base/ascii.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace tamsel {
namespace {

constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Full names for the RFC 850 form, in the same order as kDayNames; the weekday parsed with either
// table is only skipped, and the date alone decides the result.
constexpr std::array<const char*, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), so no locale- or time-zone-dependent libc call is needed.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of the shifted year. Traced for
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and the result is 0.
  y -= m <= 2;
  // Floors the division for negative years, so every era is a whole 400-year cycle and yoe stays
  // in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; to_unix checks the month before it calls this, through the short-circuit
  // order of its condition.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A cursor over a date string; every reader consumes only on success.
class date_reader {
 public:
  explicit date_reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // Exactly `count` digits.
  bool digits(size_t count, unsigned* value) {
    // Checks the length first, so a short tail fails without consuming anything; count is at most
    // 4 in this file, so v cannot overflow.
    if (pos_ + count > text_.size()) return false;
    unsigned v = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!is_digit(c)) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    *value = v;
    return true;
  }

  template <size_t N>
  bool name(const std::array<const char*, N>& names, unsigned* index) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        *index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }

  // "HH:MM:SS"
  bool time_of_day(unsigned* h, unsigned* m, unsigned* s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<int64_t> to_unix(int64_t year, unsigned month, unsigned day, unsigned h, unsigned m,
                               unsigned s) {
  // A leap second (60) is allowed by the grammar; it counts as the next one.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || h > 23 || m > 59 ||
      s > 60) {
    return std::nullopt;
  }
  // A leap second adds a full 60 seconds, so 23:59:60 of one day gives the same value as 00:00:00
  // of the next.
  return days_from_civil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
}

std::optional<int64_t> parse_imf_fixdate(std::string_view text) {
  date_reader r(text);
  unsigned weekday, day, month, year, h, m, s;
  if (r.name(kDayNames, &weekday) && r.literal(", ") && r.digits(2, &day) && r.literal(" ") &&
      r.name(kMonthNames, &month) && r.literal(" ") && r.digits(4, &year) && r.literal(" ") &&
      r.time_of_day(&h, &m, &s) && r.literal(" GMT") && r.done()) {
    // name() gives a 0-based index, hence month + 1.
    return to_unix(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<int64_t> parse_rfc850_date(std::string_view text) {
  date_reader r(text);
  unsigned weekday, day, month, year, h, m, s;
  // For the two-digit year, 94 gives 1994 and 05 gives 2005.
  if (r.name(kLongDayNames, &weekday) && r.literal(", ") && r.digits(2, &day) && r.literal("-") &&
      r.name(kMonthNames, &month) && r.literal("-") && r.digits(2, &year) && r.literal(" ") &&
      r.time_of_day(&h, &m, &s) && r.literal(" GMT") && r.done()) {
    // Two-digit years: 70 to 99 are the 1900s, the rest the 2000s.
    return to_unix(year >= 70 ? 1900 + year : 2000 + year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<int64_t> parse_asctime_date(std::string_view text) {
  date_reader r(text);
  unsigned weekday, day, month, year, h, m, s;
  if (!r.name(kDayNames, &weekday) || !r.literal(" ") || !r.name(kMonthNames, &month) ||
      !r.literal(" ")) {
    return std::nullopt;
  }
  // A second space after the month marks a space-padded one-digit day, as in "Jan  5"; otherwise
  // two digits are required, as in "Jan 15".
  if (!(r.literal(" ") ? r.digits(1, &day) : r.digits(2, &day))) return std::nullopt;
  if (r.literal(" ") && r.time_of_day(&h, &m, &s) && r.literal(" ") && r.digits(4, &year) &&
      r.done()) {
    return to_unix(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

// Reads decimal digits, saturating at the largest uint64_t. False when there
// are none.
bool read_number(std::string_view s, uint64_t* value) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: when v * 10 + digit would pass the maximum, v saturates and stays
    // there, so a 25-digit offset still compares as enormous instead of wrapping to a small value.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + digit;
    }
  }
  *value = v;
  return true;
}

struct entity_tag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads one entity-tag at the front of `s`, consuming it.
std::optional<entity_tag> read_entity_tag(std::string_view& s) {
  entity_tag tag;
  if (s.substr(0, 2) == "W/") {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() != '"') return std::nullopt;
  // Scans to the closing quote; opaque keeps both quotes so that it compares directly with
  // make_etag's quoted text. A missing closing quote or a control byte fails the tag, while bytes
  // from 0x80 up are accepted.
  for (size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      tag.opaque = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    // etagc: %x21 / %x23-7E / obs-text
    if (c < 0x21 || c == 0x7f) return std::nullopt;
  }
  return std::nullopt;
}

// Whether the list of entity-tags `value` (or "*") holds `ours`, a strong
// tag. `weak` picks weak comparison (If-None-Match) over strong (If-Match).
// A malformed list matches nothing.
bool etag_list_matches(std::string_view value, const std::string& ours, bool weak) {
  std::string_view rest = trim_ows(value);
  if (rest == "*") return true;
  bool matched = false;
  bool expect_tag = true;
  while (!rest.empty()) {
    const char c = rest.front();
    if (is_ows(c) || c == ',') {
      if (c == ',') expect_tag = true;
      rest.remove_prefix(1);
      continue;
    }
    if (!expect_tag) return false;  // two tags without a comma between
    std::optional<entity_tag> tag = read_entity_tag(rest);
    if (!tag) return false;
    // A match does not stop the scan, so a malformed element anywhere still fails the whole list.
    // Example with ours "b": the list "a", W/"b" matches under weak comparison (If-None-Match) but
    // not under strong comparison (If-Match).
    if (tag->opaque == ours && (weak || !tag->weak)) matched = true;
    expect_tag = false;
  }
  return matched;
}

// If-Range: an entity-tag compared strongly, or a date that must equal the
// Last-Modified exactly.
bool if_range_holds(std::string_view value, const file_validators& validators) {
  value = trim_ows(value);
  if (value.substr(0, 1) == "\"" || value.substr(0, 2) == "W/") {
    std::string_view rest = value;
    std::optional<entity_tag> tag = read_entity_tag(rest);
    // rest must be empty, so a value holding more than one tag never holds, and neither does a
    // weak tag; when If-Range fails, plan_file_reply ignores Range and plans the whole file.
    return tag && rest.empty() && !tag->weak && tag->opaque == validators.etag;
  }
  std::optional<int64_t> date = parse_http_date(value);
  // Exact equality in seconds: a date one second after Last-Modified does not hold.
  return date && *date == validators.modified;
}

}  // namespace

std::string make_etag(uint64_t inode, uint64_t size, int64_t modified_ns) {
  char text[80];
  // Fields are printed in hex; for example, inode 255, size 16 and 1 ns give "ff-10-1" in quotes.
  // Three 16-digit fields fit the buffer easily.
  std::snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", inode, size,
                static_cast<uint64_t>(modified_ns));
  return text;
}

std::string format_http_date(int64_t unix_seconds) {
  // H. Hinnant's civil_from_days.
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so a negative time borrows a day: -1 gives days 0 and secs -1,
  // which become days -1 and secs 86399, the last second of the day before.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
  // days % 7 is at least -6, so adding 11 keeps the sum positive: days 0 gives index 4 ("Thu") and
  // days -1 gives 3 ("Wed").
  const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01: Thursday

  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04" PRId64 " %02u:%02u:%02u GMT",
                kDayNames[weekday], day, kMonthNames[month - 1], year,
                static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                static_cast<unsigned>(secs % 60));
  return text;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  // Each parser requires the whole text to match (done()), so at most one form can succeed.
  // Nothing is trimmed here, so callers trim first.
  if (auto t = parse_imf_fixdate(text)) return t;
  if (auto t = parse_rfc850_date(text)) return t;
  return parse_asctime_date(text);
}

range_request parse_range(std::string_view header, uint64_t size) {
  range_request whole;
  const size_t equals = header.find('=');
  // The unit before '=' is compared case-insensitively and must be exactly "bytes"; any other unit
  // yields the whole file.
  if (equals == std::string_view::npos || !ascii_iequals(header.substr(0, equals), "bytes")) {
    return whole;
  }
  // The range-set is a comma-separated list; empty elements do not count.
  std::string_view one_range;
  size_t count = 0;
  std::string_view set = header.substr(equals + 1);
  while (true) {
    const size_t comma = set.find(',');
    std::string_view element = trim_ows(set.substr(0, comma));
    if (!element.empty()) {
      one_range = element;
      ++count;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // Only a single range is served: "bytes=0-1,5-6" counts 2 and yields the whole file, while
  // "bytes=0-1," counts 1.
  if (count != 1) return whole;

  const size_t dash = one_range.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = one_range.substr(0, dash);
  const std::string_view last_text = one_range.substr(dash + 1);
  range_request result;
  if (first_text.empty()) {
    // "-n": the last n bytes.
    uint64_t suffix = 0;
    if (!read_number(last_text, &suffix)) return whole;
    // A zero suffix or an empty file leaves no byte to send, so the request is unsatisfiable
    // (416).
    if (suffix == 0 || size == 0) {
      result.outcome = range_outcome::unsatisfiable;
      return result;
    }
    result.outcome = range_outcome::partial;
    // Example with size 100: "-30" gives bytes 70 to 99, and "-500" is clamped to 0 to 99.
    result.range.first = suffix >= size ? 0 : size - suffix;
    result.range.last = size - 1;
    return result;
  }
  uint64_t first = 0;
  uint64_t last = std::numeric_limits<uint64_t>::max();
  if (!read_number(first_text, &first)) return whole;
  if (!last_text.empty() && !read_number(last_text, &last)) return whole;
  if (last < first) return whole;  // not a valid byte range at all
  // Example with size 100: "100-" is unsatisfiable and "90-200" is clamped to 90 to 99. A reversed
  // range such as "5-2" has already been treated as absent.
  if (first >= size) {
    result.outcome = range_outcome::unsatisfiable;
    return result;
  }
  result.outcome = range_outcome::partial;
  result.range.first = first;
  result.range.last = last >= size ? size - 1 : last;
  return result;
}

file_reply_plan plan_file_reply(std::string_view method, const conditional_headers& headers,
                                const file_validators& validators) {
  // Only GET and HEAD can get a 304 or a partial reply; other methods get 412 where a GET would
  // get 304.
  const bool get_or_head = method == "GET" || method == "HEAD";
  file_reply_plan refused;
  refused.sends_file = false;

  // If-Match, when present, overrides If-Unmodified-Since. An unparsable If-Unmodified-Since date
  // is ignored rather than refused.
  if (headers.if_match) {
    if (!etag_list_matches(*headers.if_match, validators.etag, false)) {
      refused.status = 412;
      return refused;
    }
  } else if (headers.if_unmodified_since) {
    std::optional<int64_t> date = parse_http_date(trim_ows(*headers.if_unmodified_since));
    if (date && validators.modified > *date) {
      refused.status = 412;
      return refused;
    }
  }

  if (headers.if_none_match) {
    if (etag_list_matches(*headers.if_none_match, validators.etag, true)) {
      refused.status = get_or_head ? 304 : 412;
      return refused;
    }
  } else if (get_or_head && headers.if_modified_since) {
    std::optional<int64_t> date = parse_http_date(trim_ows(*headers.if_modified_since));
    if (date && validators.modified <= *date) {
      refused.status = 304;
      return refused;
    }
  }

  file_reply_plan plan;
  plan.length = validators.size;
  // Range applies only when If-Range is absent or holds; otherwise, and also for a malformed
  // Range, plan.length keeps the full size.
  if (get_or_head && headers.range &&
      (!headers.if_range || if_range_holds(*headers.if_range, validators))) {
    const range_request range = parse_range(*headers.range, validators.size);
    if (range.outcome == range_outcome::unsatisfiable) {
      refused.status = 416;
      return refused;
    }
    if (range.outcome == range_outcome::partial) {
      plan.status = 206;
      plan.offset = range.range.first;
      plan.length = range.range.length();
    }
  }
  return plan;
}

}  // namespace tamsel
