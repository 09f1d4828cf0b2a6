/*
 * Maps each fixed_reply to a status, body and close flag, and queues one shared libmicrohttpd
 * response per row, all built together on the first call of queue_fixed_reply.
 */
#include "http/fixed_replies.h"

#include <array>
#include <string_view>

namespace tamsel {
namespace {

struct fixed_text {
  unsigned status;
  std::string_view body;
  bool closes;
};

// queue_fixed_reply indexes these rows by fixed_reply's underlying value, so their order must
// follow the enum's declaration order exactly; the two 503 rows differ only in body.
constexpr std::array<fixed_text, 10> kTexts = {{
    {MHD_HTTP_BAD_REQUEST, "Bad Request\n", true},
    {MHD_HTTP_FORBIDDEN, "Forbidden: a request from another site\n", true},
    {MHD_HTTP_CONTENT_TOO_LARGE, "Payload Too Large\n", true},
    {MHD_HTTP_URI_TOO_LONG, "URI Too Long\n", true},
    {MHD_HTTP_MISDIRECTED_REQUEST, "Misdirected Request: not this server's name\n", true},
    {MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "Request Header Fields Too Large\n", true},
    {MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n", false},
    {MHD_HTTP_NOT_IMPLEMENTED, "Not Implemented: transfer coding\n", true},
    {MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: too many connections\n", true},
    {MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable: too many request bodies at once\n", true},
}};

MHD_Response* build(const fixed_text& text) {
  MHD_Response* response = MHD_create_response_from_buffer(
      text.body.size(), const_cast<char*>(text.body.data()), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return nullptr;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  MHD_add_response_header(response, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
  if (text.closes) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  // Retry-After goes on both 503 rows; the status, not the row, decides.
  if (text.status == MHD_HTTP_SERVICE_UNAVAILABLE) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
  }
  return response;
}

}  // namespace

MHD_Result queue_fixed_reply(MHD_Connection* connection, fixed_reply reply) {
  // Built on first use, thread-safely; kept for the life of the process.
  static const std::array<MHD_Response*, kTexts.size()> responses = [] {
    std::array<MHD_Response*, kTexts.size()> built{};
    for (size_t i = 0; i < kTexts.size(); ++i) built[i] = build(kTexts[i]);
    return built;
  }();
  const size_t index = static_cast<size_t>(reply);
  // The static is initialized only once, so a response that failed to build stays null for the
  // life of the process, and every later call for that reply also returns MHD_NO.
  if (responses[index] == nullptr) return MHD_NO;  // out of memory at first use: close
  return MHD_queue_response(connection, kTexts[index].status, responses[index]);
}

}  // namespace tamsel
