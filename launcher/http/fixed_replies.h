// The server's own replies with a fixed text: built once, as persistent
// libmicrohttpd responses that every connection queues (MHD_queue_response
// takes a reference), never destroyed. Each is text/plain with nosniff; all
// but 500 also close the connection: after a refusal, what else the client
// sent cannot be trusted to be framed as it thinks.
#pragma once

#include <microhttpd.h>

namespace tamsel {

enum class fixed_reply {
  bad_request,        // 400: a malformed or ambiguous request
  forbidden,          // 403: an unsafe method from another site
  payload_too_large,  // 413: a body over the limit
  uri_too_long,       // 414: a request line that leaves no room for the reply
  misdirected,        // 421: a Host (or absolute target) that is not this server
  headers_too_large,  // 431: request fields that leave no room for the reply
  internal_error,     // 500: the handler failed
  not_implemented,    // 501: a transfer coding other than chunked
  unavailable,        // 503: beyond the connection cap (with Retry-After)
  uploads_busy,       // 503: the budget for request bodies is spent (with Retry-After)
};

// Queues `reply` on `connection`.
MHD_Result queue_fixed_reply(MHD_Connection* connection, fixed_reply reply);

}  // namespace tamsel
