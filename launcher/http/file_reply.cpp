#include "http/file_reply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "http/range.h"

namespace tamsel {
namespace {

std::optional<std::string_view> header_of(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Headers the server sets itself on a file reply it plans.
bool server_owned(std::string_view name) {
  for (std::string_view owned : {"ETag", "Last-Modified", "Accept-Ranges", "Content-Range"}) {
    if (ascii_iequals(name, owned)) return true;
  }
  return false;
}

MHD_Response* text_response(std::string_view text) {
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_PERSISTENT);
  if (response != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  }
  return response;
}

bool is_head(const char* method) {
  return std::string_view(method) == "HEAD";
}

// Sets `reply` to send the file's bytes [offset, offset + length); takes `fd`
// over, also on failure. A reply that sends bytes says so in file_fd and
// file_end, for the watch on the file (http/file_watch.h).
void send_file_bytes(mhd_reply& reply, int fd, uint64_t offset, uint64_t length, bool sends_bytes) {
  if (length == 0) {
    ::close(fd);
    reply.response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    return;
  }
  reply.response = MHD_create_response_from_fd_at_offset64(length, fd, offset);
  if (reply.response == nullptr) {
    ::close(fd);
  } else if (sends_bytes) {
    reply.file_fd = fd;
    reply.file_end = offset + length;
  }
}

// A status other than 200: the whole file as it is, with the handler's
// headers.
mhd_reply as_is_file_reply(const char* method, int fd, const struct stat& st,
                           const tamsel_response& built) {
  mhd_reply reply;
  reply.status = static_cast<unsigned>(built.status);
  send_file_bytes(reply, fd, 0, static_cast<uint64_t>(st.st_size), !is_head(method));
  if (reply.response == nullptr) return {};
  if (!built.content_type.empty()) {
    MHD_add_response_header(reply.response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            built.content_type.c_str());
  }
  for (const auto& [name, value] : built.headers) {
    MHD_add_response_header(reply.response, name.c_str(), value.c_str());
  }
  return reply;
}

// Status 200: the server answers for the file, its validators and ranges.
mhd_reply planned_file_reply(MHD_Connection* connection, const char* method, int fd,
                             const struct stat& st, const tamsel_response& built) {
  mhd_reply reply;
  file_validators validators;
  validators.size = static_cast<uint64_t>(st.st_size);
  validators.modified = st.st_mtim.tv_sec;
  validators.etag =
      make_etag(st.st_ino, validators.size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  conditional_headers headers;
  headers.if_match = header_of(connection, MHD_HTTP_HEADER_IF_MATCH);
  headers.if_none_match = header_of(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
  headers.if_modified_since = header_of(connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE);
  headers.if_unmodified_since = header_of(connection, MHD_HTTP_HEADER_IF_UNMODIFIED_SINCE);
  headers.if_range = header_of(connection, MHD_HTTP_HEADER_IF_RANGE);
  headers.range = header_of(connection, MHD_HTTP_HEADER_RANGE);
  const file_reply_plan plan = plan_file_reply(method, headers, validators);

  reply.status = plan.status;
  switch (plan.status) {
    case MHD_HTTP_NOT_MODIFIED:
      // libmicrohttpd sends a 304 like a HEAD: the headers of the body it was
      // given, without the body. Giving it the whole file makes its
      // Content-Length that of the 200 the 304 stands for, as RFC 9110 (8.6)
      // requires; an empty body would make it say 0.
      send_file_bytes(reply, fd, 0, validators.size, /*sends_bytes=*/false);
      break;
    case MHD_HTTP_PRECONDITION_FAILED:
      ::close(fd);
      reply.response = text_response("Precondition Failed\n");
      break;
    case MHD_HTTP_RANGE_NOT_SATISFIABLE:
      ::close(fd);
      reply.response = text_response("Range Not Satisfiable\n");
      break;
    default:
      // HEAD sends none of the bytes it describes.
      send_file_bytes(reply, fd, plan.offset, plan.length, plan.sends_file && !is_head(method));
      break;
  }
  if (reply.response == nullptr) return {};
  MHD_Response* r = reply.response;

  if (plan.status == MHD_HTTP_RANGE_NOT_SATISFIABLE) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE,
                            ("bytes */" + std::to_string(validators.size)).c_str());
  }
  if (plan.status == MHD_HTTP_PARTIAL_CONTENT) {
    const std::string range = "bytes " + std::to_string(plan.offset) + "-" +
                              std::to_string(plan.offset + plan.length - 1) + "/" +
                              std::to_string(validators.size);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, range.c_str());
  }
  if (plan.sends_file && !built.content_type.empty()) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, built.content_type.c_str());
  }
  if (plan.sends_file || plan.status == MHD_HTTP_NOT_MODIFIED) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, validators.etag.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED,
                            format_http_date(validators.modified).c_str());
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  for (const auto& [name, value] : built.headers) {
    if (!server_owned(name)) MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  return reply;
}

}  // namespace

mhd_reply make_file_reply(MHD_Connection* connection, const char* method, tamsel_response& built) {
  const int fd = built.release_fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  if (built.status == 0 || built.status == 200) {
    return planned_file_reply(connection, method, fd, st, built);
  }
  return as_is_file_reply(method, fd, st, built);
}

}  // namespace tamsel
