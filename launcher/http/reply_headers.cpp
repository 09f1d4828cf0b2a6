/*
 * Folds every Content-Type a handler added as a header into `content_type` and strips it from the
 * list. The server writes `content_type` itself, so the reply never carries two.
 * add_handler_headers then copies what is left, and add_nosniff adds nosniff only where no such
 * header is set.
 */
#include "http/reply_headers.h"

#include <algorithm>

#include "base/ascii.h"

namespace tamsel {

void settle_content_type(tamsel_response& built) {
  auto& headers = built.headers;
  const auto is_content_type = [](const auto& header) {
    return ascii_iequals(header.first, "Content-Type");
  };
  if (built.content_type.empty()) {
    // The search runs from the back, so headers "text/plain" then "text/html" leave text/html.
    const auto last = std::find_if(headers.rbegin(), headers.rend(), is_content_type);
    if (last != headers.rend()) built.content_type = last->second;
  }
  headers.erase(std::remove_if(headers.begin(), headers.end(), is_content_type), headers.end());
}

void add_handler_headers(MHD_Response* response, const tamsel_response& built,
                         bool (*skip)(std::string_view name)) {
  for (const auto& [name, value] : built.headers) {
    if (skip == nullptr || !skip(name)) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
  }
}

void add_nosniff(MHD_Response* response) {
  // MHD_get_response_header compares names case-insensitively.
  if (MHD_get_response_header(response, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS) == nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
  }
}

}  // namespace tamsel
