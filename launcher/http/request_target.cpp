#include "http/request_target.h"

#include <vector>

#include "base/ascii.h"

namespace tamsel {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// 1 for ".", 2 for "..", with each dot literal or "%2E" (RFC 3986 6.2.2.2:
// a percent-encoded unreserved character is the character); else 0.
int dots_in_segment(std::string_view segment) {
  int dots = 0;
  for (size_t i = 0; i < segment.size(); ++dots) {
    if (segment[i] == '.') {
      i += 1;
    } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
               (segment[i + 2] | 0x20) == 'e') {
      i += 3;
    } else {
      return 0;
    }
  }
  return dots <= 2 ? dots : 0;
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Whether a path already decoded still holds a "." or ".." segment.
bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string remove_dot_segments(std::string_view path, bool* climbs) {
  *climbs = false;
  std::vector<std::string_view> kept;
  // Segments after the leading '/'; the last one decides the trailing slash.
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const int dots = dots_in_segment(segment);
    if (dots == 2) {
      if (kept.empty()) {
        *climbs = true;
      } else {
        kept.pop_back();
      }
    }
    if (dots == 0) {
      kept.push_back(segment);
    } else if (last) {
      kept.push_back("");  // "/a/." and "/a/b/.." end in a slash
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

request_target parse_request_target(std::string_view method, std::string_view target,
                                    std::initializer_list<std::string_view> own_authorities) {
  request_target result;
  // No whitespace or control character belongs in a target (RFC 9112 3.2);
  // libmicrohttpd, tolerant, hands over "/a b" from "GET /a b HTTP/1.1".
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      result.status = 400;
      return result;
    }
  }
  if (target == "*") {
    // The server as a whole (RFC 9110 9.3.7); meaningless for any other method.
    if (method != "OPTIONS") {
      result.status = 400;
    } else {
      result.raw_path = result.path = "*";
    }
    return result;
  }
  if (target.empty() || target[0] != '/') {
    // Absolute-form: what a client sends to a proxy, which this server is
    // not; served only when it names this server, then by its path.
    constexpr std::string_view kScheme = "http://";
    if (target.size() < kScheme.size() ||
        !ascii_iequals(target.substr(0, kScheme.size()), kScheme)) {
      const size_t colon = target.find("://");
      // Another origin's scheme ("https://...") is misdirected; no scheme at
      // all is not a target this server knows.
      result.status = colon != std::string_view::npos && colon > 0 ? 421 : 400;
      return result;
    }
    std::string_view rest = target.substr(kScheme.size());
    const size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    bool own = false;
    for (std::string_view candidate : own_authorities)
      own = own || ascii_iequals(authority, candidate);
    if (!own) {
      result.status = 421;
      return result;
    }
    target =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (target.empty() || target[0] != '/') {
      if (!target.empty() && target[0] != '?') {
        result.status = 400;
        return result;
      }
      result.query = target.empty() ? "" : std::string(target.substr(1));
      result.raw_path = result.path = "/";
      return result;
    }
  }

  const size_t question = target.find('?');
  if (question != std::string_view::npos) result.query = target.substr(question + 1);
  bool climbs = false;
  result.raw_path = remove_dot_segments(target.substr(0, question), &climbs);
  result.path = percent_decode(result.raw_path);
  if (climbs || has_line_break_or_nul(result.path) || has_dot_segment(result.path)) {
    result = request_target{};
    result.status = 400;
  }
  return result;
}

}  // namespace tamsel
