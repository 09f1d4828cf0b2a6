// Writing JSON replies and the API's {"error": "..."} replies.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "tamsel/app.h"

namespace tamsel::player {

struct reply {
  tamsel_response* response;
  const tamsel_response_api* api;
};

// `body` with `status`, as UTF-8 JSON. Text that is not valid UTF-8 (a file
// name from a foreign file system) is sent with U+FFFD in its place rather
// than failing the reply. Not cached: the library changes under it.
void reply_json(const reply& out, int status, const nlohmann::json& body);

// {"error": message} with `status`.
void reply_error(const reply& out, int status, std::string_view message);

}  // namespace tamsel::player
