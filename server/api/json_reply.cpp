/*
 * Builds a complete JSON reply. reply_json serialises compactly, sets the status, no-store and the
 * JSON content type, and makes the text the body. reply_error wraps a message and goes through it.
 */
#include "api/json_reply.h"

#include "tamsel/app.hpp"

namespace tamsel::player {

void reply_json(const reply& out, int status, const nlohmann::json& body) {
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.api->set_status(out.response, status);
  out.api->add_header(out.response, str("Cache-Control"), str("no-store"));
  out.api->set_body(out.response, str("application/json; charset=utf-8"), str(text));
}

void reply_error(const reply& out, int status, std::string_view message) {
  reply_json(out, status, nlohmann::json{{"error", std::string(message)}});
}

}  // namespace tamsel::player
