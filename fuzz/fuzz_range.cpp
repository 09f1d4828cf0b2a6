// The Range and conditional logic on arbitrary header values. The input is a
// file size (8 bytes) and then up to six header values separated by line
// feeds: Range, If-Range, If-None-Match, If-Modified-Since, If-Match,
// If-Unmodified-Since. Checks that every answer stays within the file and
// that dates survive formatting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "http/range.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_range: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  file_size %= uint64_t{1} << 40;  // files up to a TiB, so sums never overflow
  std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    const size_t line_end = text.find('\n');
    fields.push_back(text.substr(0, line_end));
    if (line_end == std::string_view::npos) break;
    text.remove_prefix(line_end + 1);
  }
  fields.resize(6);

  const tamsel::range_request range = tamsel::parse_range(fields[0], file_size);
  if (range.outcome == tamsel::range_outcome::partial) {
    check(range.range.first <= range.range.last, "range ends before it starts");
    check(range.range.last < file_size, "range past the end of the file");
  }

  tamsel::file_validators validators;
  validators.size = file_size;
  validators.modified = 784111777;
  validators.etag = tamsel::make_etag(7, file_size, 784111777000000000);
  tamsel::conditional_headers headers;
  if (!fields[0].empty()) headers.range = fields[0];
  if (!fields[1].empty()) headers.if_range = fields[1];
  if (!fields[2].empty()) headers.if_none_match = fields[2];
  if (!fields[3].empty()) headers.if_modified_since = fields[3];
  if (!fields[4].empty()) headers.if_match = fields[4];
  if (!fields[5].empty()) headers.if_unmodified_since = fields[5];
  for (const char* method : {"GET", "HEAD", "POST"}) {
    const tamsel::file_reply_plan plan = tamsel::plan_file_reply(method, headers, validators);
    if (plan.sends_file) {
      check(plan.offset + plan.length <= file_size, "plan past the end of the file");
      check(plan.status == 200 || plan.status == 206, "file bytes with an odd status");
      if (plan.status == 200) check(plan.offset == 0 && plan.length == file_size, "partial 200");
    } else {
      check(plan.status == 304 || plan.status == 412 || plan.status == 416, "odd refusal");
    }
  }

  for (std::string_view field : fields) {
    if (std::optional<int64_t> t = tamsel::parse_http_date(field)) {
      check(tamsel::parse_http_date(tamsel::format_http_date(*t)) == t, "date round trip");
    }
  }
  return 0;
}
