// What the HTTP server refuses about a request's head before any handler
// runs. Pure functions over the parsed head; each returns 0 to go on or the
// status to refuse with. The server answers a refusal with a fixed reply and
// closes the connection, and logs none (a client's fault is not the
// console's business). The policy, what is refused and why, is written in
// docs/backend-guide.md ("Who may talk to the server").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tamsel/app.h"

namespace tamsel {

// The host:port forms that name this server on `port`: 127.0.0.1 and
// localhost with the port, and also without it when the port is 80.
struct own_names {
  explicit own_names(uint16_t port);
  bool is_host(std::string_view host) const;                   // a Host field value
  bool is_origin(std::string_view origin) const;               // an Origin field value
  const std::string& loopback() const { return loopback_; }    // "127.0.0.1:PORT"
  const std::string& localhost() const { return localhost_; }  // "localhost:PORT"

 private:
  bool default_port_;
  std::string loopback_;
  std::string localhost_;
};

// 400 or 501 for a head that is framed ambiguously; 0 when it is not.
unsigned check_framing(std::span<const tamsel_header> headers);

// 400 (HTTP/1.1 without Host), 421 (a Host not ours) or 403 (an unsafe
// method sent by another site); 0 when the request may be served.
unsigned check_origin(std::string_view method, std::string_view version,
                      std::span<const tamsel_header> headers, const own_names& names);

// libmicrohttpd 0.9.75 parses a head in place: the request line and each
// field's name and value stay where they arrived, in order, and what it
// overwrites with NULs (the colon, line ends) is all that lies between them.
// It silently drops two things a strict reader refuses: the rest of a field
// value after a NUL (it measures values with strlen), and obs-fold
// continuation lines (it appends them to the field's name, in a copy
// elsewhere). Both show as fields no longer back to back: false then.
// `method` and `version` are the request line's, as libmicrohttpd handed
// them over; `head_bytes` the head's size from the request line to the empty
// line (MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE); `headers` its fields in
// order, as it keeps them.
bool header_fields_intact(const char* method, const char* version, size_t head_bytes,
                          std::span<const tamsel_header> headers);

// Room for the reply. libmicrohttpd keeps a request's head in the
// connection's memory (`pool_bytes`) until the reply is sent, with a record
// for each field, cookie and query argument, and builds the reply's head in
// what is left; when that is too little it drops the reply after the handler
// ran. So a head that leaves less than `kReplyHeadReserve` is refused first:
// 414 when the request line is the larger part, else 431. `head_bytes` is
// the head as it arrived; `records` the number of entries libmicrohttpd made
// of it; `copied_bytes` what it copied besides (the Cookie field, which it
// parses in a copy).
constexpr size_t kReplyHeadReserve = 4096;
unsigned check_head_room(size_t head_bytes, size_t request_line_bytes, size_t records,
                         size_t copied_bytes, size_t pool_bytes);

}  // namespace tamsel
