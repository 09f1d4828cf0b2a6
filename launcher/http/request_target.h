// The request target of a request line (RFC 9112 section 3.2) turned into the
// path and query a backend sees. Pure functions, no I/O; every input is
// hostile.
//
//  - origin-form ("/a/b?q") is the usual form;
//  - absolute-form ("http://127.0.0.1:PORT/a/b?q") is accepted for the
//    server's own origin only, and then its path and query are used;
//  - asterisk-form ("*") is accepted for OPTIONS only, as the path "*";
//  - anything else (authority-form, a relative path, whitespace or a control
//    character anywhere) is refused.
//
// The path is normalised before it is decoded: "%2E" is a dot (RFC 3986
// section 6.2.2.2), then dot-segments are removed (section 5.2.4); a path
// that would climb above "/" is refused rather than clamped. Then it is
// percent-decoded, "%2F" included, and refused when the decoded path holds a
// NUL, CR or LF (which would reach logs and file names) or a dot-segment made
// of decoded slashes ("..%2F"), so the decoded path is as clean as the raw one.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

struct request_target {
  unsigned status = 0;   // 0: accepted; else the status to refuse with (400, 421)
  std::string raw_path;  // still percent-encoded, dot-segments removed
  std::string path;      // percent-decoded
  std::string query;     // raw, without the '?'; empty when none
};

// Reads `target` as sent with `method`. `own_authorities` are the host:port
// forms the server answers to ("127.0.0.1:PORT", "localhost:PORT"), compared
// case-insensitively; an absolute-form target naming another is refused with
// 421, like a foreign Host.
request_target parse_request_target(std::string_view method, std::string_view target,
                                    std::initializer_list<std::string_view> own_authorities);

// RFC 3986 section 5.2.4 on an absolute path ("/..."). Sets `*climbs` when a
// ".." segment would go above the root (the RFC drops it; the caller refuses).
std::string remove_dot_segments(std::string_view path, bool* climbs);

// Percent-decodes `in`; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in);

}  // namespace tamsel
