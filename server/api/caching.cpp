/*
 * Sets the caching headers of in-memory replies and answers a conditional GET for them.
 * answered_not_modified adds the ETag and Cache-Control: no-cache first, then reads If-None-Match
 * through header_value and asks none_match_hits whether the list names the tag. On a hit it sets
 * 304 and returns true; on false the caller still has to send the body.
 */
#include "api/caching.h"

#include "base/ascii.h"
#include "tamsel/app.hpp"

namespace tamsel::player {
namespace {

// Names match case-insensitively and the first header with the name wins. An absent header gives
// an empty view, which answered_not_modified treats as no If-None-Match.
std::string_view header_value(const tamsel_request* request, std::string_view name) {
  for (size_t i = 0; i < request->header_count; ++i) {
    if (ascii_iequals(view(request->headers[i].name), name)) {
      return view(request->headers[i].value);
    }
  }
  return {};
}

// Only spaces and tabs are stripped, the blanks that may surround the items of a comma-separated
// header list.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void revalidate_each_time(const reply& out) {
  out.api->add_header(out.response, str("Cache-Control"), str("no-cache"));
}

bool answered_not_modified(const tamsel_request* request, const reply& out, std::string_view etag) {
  // Added before the check, so a 304 carries the ETag as well as a full reply.
  out.api->add_header(out.response, str("ETag"), str(etag));
  revalidate_each_time(out);
  const std::string_view if_none_match = header_value(request, "If-None-Match");
  if (if_none_match.empty() || !none_match_hits(if_none_match, etag)) return false;
  out.api->set_status(out.response, 304);
  return true;
}

// Splits on commas, trims each item, drops a leading W/ and compares the rest byte for byte. For
// example, with the list `W/"a", "b"` and etag `"a"`, the first item `W/"a"` becomes `"a"` and
// hits. The W/ is stripped from the list only, not from `etag`.
bool none_match_hits(std::string_view list, std::string_view etag) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = trim_blanks(list.substr(pos, end - pos));
    pos = end + 1;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

}  // namespace tamsel::player
