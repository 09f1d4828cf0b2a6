// Handing a URI that leaves the player to the desktop's default handler.
#pragma once

#include <string>

namespace tamsel::webkitgtk {

// Starts `xdg-open <uri>` when `uri` is http, https or mailto, and does
// nothing for any other scheme. xdg-open is the desktop's own opener (it
// hands the URI to GNOME's, KDE's or Xfce's handler, or a browser), started
// as the launcher starts its fallback browser: through PATH, no shell, no
// descriptor of ours, never waited for, so the window does not block. A
// failure to start it is one line on standard error.
void hand_off_to_desktop(const std::string& uri);

}  // namespace tamsel::webkitgtk
