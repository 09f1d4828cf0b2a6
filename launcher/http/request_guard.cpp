#include "http/request_guard.h"

#include <cstring>

#include "base/ascii.h"
#include "tamsel/app.hpp"

namespace tamsel {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A field value without the whitespace around it (libmicrohttpd drops the
// leading part only).
std::string_view trimmed(std::string_view value) {
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

own_names::own_names(uint16_t port)
    : default_port_(port == 80),
      loopback_("127.0.0.1:" + std::to_string(port)),
      localhost_("localhost:" + std::to_string(port)) {}

bool own_names::is_host(std::string_view host) const {
  host = trimmed(host);
  if (ascii_iequals(host, loopback_) || ascii_iequals(host, localhost_)) return true;
  // RFC 9110 7.2: a Host without a port means the scheme's default one.
  return default_port_ && (host == "127.0.0.1" || ascii_iequals(host, "localhost"));
}

bool own_names::is_origin(std::string_view origin) const {
  origin = trimmed(origin);
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() ||
      !ascii_iequals(origin.substr(0, kScheme.size()), kScheme)) {
    return false;  // "null", another scheme, or not an origin at all
  }
  return is_host(origin.substr(kScheme.size()));
}

unsigned check_framing(std::span<const tamsel_header> headers) {
  int content_lengths = 0, hosts = 0, transfer_encodings = 0;
  std::string_view transfer_encoding;
  for (const tamsel_header& header : headers) {
    const std::string_view name = view(header.name), value = view(header.value);
    // Whitespace before the colon, or anything else that is not a token,
    // makes a name that another reader may take for a different field.
    if (!is_token(name)) return 400;
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return 400;
    if (ascii_iequals(name, "Content-Length")) {
      ++content_lengths;
      const std::string_view digits = trimmed(value);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 400;
      }
    } else if (ascii_iequals(name, "Host")) {
      ++hosts;
    } else if (ascii_iequals(name, "Transfer-Encoding")) {
      ++transfer_encodings;
      transfer_encoding = trimmed(value);
    }
  }
  // Two lengths, or a length and a coding: which one ends the body is a
  // guess, and a wrong guess reads the rest as another request.
  if (content_lengths > 1 || hosts > 1 || transfer_encodings > 1) return 400;
  if (content_lengths > 0 && transfer_encodings > 0) return 400;
  if (transfer_encodings > 0 && !ascii_iequals(transfer_encoding, "chunked")) return 501;
  return 0;
}

unsigned check_origin(std::string_view method, std::string_view version,
                      std::span<const tamsel_header> headers, const own_names& names) {
  const tamsel_header* host = nullptr;
  bool foreign_origin = false, other_site = false;
  for (const tamsel_header& header : headers) {
    const std::string_view name = view(header.name), value = view(header.value);
    if (ascii_iequals(name, "Host")) {
      host = &header;
    } else if (ascii_iequals(name, "Origin")) {
      foreign_origin = foreign_origin || !names.is_origin(value);
    } else if (ascii_iequals(name, "Sec-Fetch-Site")) {
      const std::string_view site = trimmed(value);
      other_site =
          other_site || ascii_iequals(site, "cross-site") || ascii_iequals(site, "same-site");
    }
  }
  if (host == nullptr) {
    // HTTP/1.0 predates Host; a browser always sends it.
    if (version != "HTTP/1.0") return 400;
  } else if (!names.is_host(view(host->value))) {
    return 421;
  }
  if (!is_safe_method(method) && (foreign_origin || other_site)) return 403;
  return 0;
}

bool header_fields_intact(const char* method, const char* version, size_t head_bytes,
                          std::span<const tamsel_header> headers) {
  if (method == nullptr || version == nullptr) return false;
  const auto at = [](const char* p) { return reinterpret_cast<uintptr_t>(p); };
  const char* head_end = method + head_bytes;
  // Where the previous field ended (its value's terminating NUL); the next
  // begins after its line end, LF or CR LF, overwritten with NULs.
  const char* end = version + std::strlen(version);
  if (at(end) < at(method) || at(end) >= at(head_end)) return false;
  for (const tamsel_header& header : headers) {
    const char* name = header.name.data;
    const char* value = header.value.data;
    if (name == nullptr || value == nullptr) return false;
    if (at(name) <= at(end) || at(name) - at(end) > 2 || at(name) >= at(head_end)) return false;
    for (const char* p = end; p < name; ++p) {
      if (*p != '\0') return false;
    }
    // The name, its colon (now a NUL), optional whitespace, the value.
    const char* name_end = name + header.name.size;
    if (at(value) <= at(name_end) || at(value) > at(head_end) || *name_end != '\0') return false;
    for (const char* p = name_end + 1; p < value; ++p) {
      if (*p != ' ' && *p != '\t') return false;
    }
    end = value + header.value.size;
    if (at(end) >= at(head_end)) return false;
  }
  // The last line end and the empty line: two to four bytes, all NULs now.
  if (at(head_end) - at(end) < 2 || at(head_end) - at(end) > 4) return false;
  for (const char* p = end; p < head_end; ++p) {
    if (*p != '\0') return false;
  }
  return true;
}

unsigned check_head_room(size_t head_bytes, size_t request_line_bytes, size_t records,
                         size_t copied_bytes, size_t pool_bytes) {
  // A record (struct MHD_HTTP_Header: two pointers, two sizes, a kind, a
  // link) takes 56 bytes, 64 with the pool's alignment.
  constexpr size_t kRecordBytes = 64;
  const size_t used = head_bytes + records * kRecordBytes + copied_bytes;
  if (used + kReplyHeadReserve <= pool_bytes) return 0;
  return request_line_bytes * 2 > head_bytes ? 414 : 431;
}

}  // namespace tamsel
