#include "desktop_handoff.h"

#include <glib.h>

#include "base/child_process.h"

namespace tamsel::webkitgtk {

void hand_off_to_desktop(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  const bool allowed = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                                             g_ascii_strcasecmp(scheme, "https") == 0 ||
                                             g_ascii_strcasecmp(scheme, "mailto") == 0);
  g_free(scheme);
  // A URI with a scheme never begins with '-', so xdg-open cannot take it
  // for an option.
  if (!allowed) return;
  std::string err;
  if (!tamsel::spawn_program({"xdg-open", uri}, &err)) {
    g_printerr("cannot hand %s to the desktop: %s\n", uri.c_str(), err.c_str());
  }
}

}  // namespace tamsel::webkitgtk
