/*
 * Classifies URIs by their text alone. origin_of reduces an http(s) URI, or the one a blob: URI
 * wraps, to a lower-cased scheme, host and port. place_of compares that with the player's origin
 * to choose where the URI goes. An empty player origin matches nothing, so then no URI is placed
 * in the window.
 */
#include "link_policy.h"

#include <glib.h>

namespace tamsel::webkitgtk {
namespace {

std::string lower(const char* text) {
  std::string result = text != nullptr ? text : "";
  for (char& c : result) c = g_ascii_tolower(c);
  return result;
}

std::string scheme_of(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  std::string result = lower(scheme);
  g_free(scheme);
  return result;
}

int default_port(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

}  // namespace

uri_origin origin_of(const std::string& uri) {
  const std::string scheme = scheme_of(uri);
  if (scheme == "blob") return origin_of(uri.substr(uri.find(':') + 1));
  if (scheme != "http" && scheme != "https") return {};
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return {};
  uri_origin origin;
  origin.scheme = scheme;
  origin.host = lower(g_uri_get_host(parsed));
  origin.port = g_uri_get_port(parsed) != -1 ? g_uri_get_port(parsed) : default_port(scheme);
  g_uri_unref(parsed);
  if (origin.host.empty()) return {};
  return origin;
}

link_place place_of(const std::string& uri, const uri_origin& player) {
  const std::string scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https") {
    const uri_origin origin = origin_of(uri);
    if (origin.empty()) return link_place::nowhere;
    return !player.empty() && origin == player ? link_place::window : link_place::desktop;
  }
  if (scheme == "mailto") return link_place::desktop;
  if (scheme == "blob") {
    return !player.empty() && origin_of(uri) == player ? link_place::window : link_place::webkit;
  }
  if (scheme == "about" || scheme == "data") return link_place::webkit;
  return link_place::nowhere;
}

}  // namespace tamsel::webkitgtk
