// Where a URI the web view is asked to open belongs: in the player's window,
// with the desktop's default handler, or nowhere. Pure functions over the
// URI's text, so the rules are tested apart from WebKit.
#pragma once

#include <string>

namespace tamsel::webkitgtk {

// An origin as scheme, host and port, lower-cased, with the scheme's default
// port filled in; empty when the URI has none (not hierarchical, no host).
struct uri_origin {
  std::string scheme, host;
  int port = -1;
  bool empty() const { return host.empty(); }
  bool operator==(const uri_origin&) const = default;
};

// The origin of `uri`. A blob: URI has the origin of the URI it wraps.
uri_origin origin_of(const std::string& uri);

enum class link_place {
  window,   // the player's own origin: stays in the window
  desktop,  // http, https or mailto elsewhere: the desktop's default handler
  webkit,   // about:, data: and foreign blob: content, left to WebKit's own rules
  nowhere,  // anything else (javascript:, file:, unknown schemes): dropped
};

// Where `uri` belongs when the player is served on `player` (its origin).
link_place place_of(const std::string& uri, const uri_origin& player);

}  // namespace tamsel::webkitgtk
