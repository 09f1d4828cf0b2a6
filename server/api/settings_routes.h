// The Preferences page's routes (documented in server/README.md):
//   GET  /api/settings         what a user may change, with the package's defaults
//   PUT  /api/settings         changes some (POST too), checked, saved, applied
//   GET  /api/browse?path=&hidden=1
//                              the sub-folders of a folder under the home or
//                              mounted media, for choosing a music folder
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reply.h"
#include "library/library.h"
#include "settings/user_settings.h"
#include "tamsel/app.h"

namespace tamsel::player {

class playback;

struct settings_request {
  user_settings* prefs;  // null: no settings here (the routes answer 404)
  library& lib;
  playback* player;  // null: no audio engine (its settings are saved only)
  const tamsel_request* request;
  reply out;
};

// `route` is "settings" or "browse", the path's segment after /api/.
void handle_settings_route(const settings_request& r, std::string_view route);

// ---- The folder browser, apart for its tests ----

// The places folders may be listed in, resolved: `home` (unless it is empty
// or the root), /media, /run/media and /mnt, those that are folders.
std::vector<std::string> browse_places(const std::string& home);

struct folder_entry {
  std::string name;
  std::string path;
};

struct folder_listing {
  std::string path;                   // resolved
  std::optional<std::string> parent;  // none at a place's top
  std::vector<folder_entry> folders;  // by name, case aside
  bool truncated = false;             // more than the listing holds
};

struct browse_refusal {
  int status = 0;
  std::string message;
};

// Lists the sub-folders of `path` (hidden ones, whose names begin with a
// dot, only with `hidden`) when `path`, every link in it resolved, is one of
// `places` or inside one; a sub-folder that is a link leading out of them is
// left out. Otherwise the refusal: 400 (not absolute, a ".." in it, not a
// folder), 403 (outside the places, not readable), 404 (no such folder).
std::optional<folder_listing> list_folder(const std::vector<std::string>& places,
                                          std::string_view path, bool hidden,
                                          browse_refusal* refusal);

}  // namespace tamsel::player
