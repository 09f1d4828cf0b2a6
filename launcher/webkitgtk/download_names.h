// Where a download is saved: the user's download folder, under a name of
// the server's suggestion made safe and unique.
#pragma once

#include <string>

namespace tamsel::webkitgtk {

// The user's download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), else
// ~/Downloads; created when missing. Empty when it cannot be had.
std::string download_folder();

// A file name from `suggested` (as the server sent it): its last path
// component, without control characters or leading dots; "download" when
// nothing is left.
std::string safe_file_name(const std::string& suggested);

// `<folder>/<name>`, or `<folder>/<stem> (N)<extension>` with the smallest
// N from 1 that names no existing file (links included). The caller still
// creates the file without overwriting, as another program may take the
// name meanwhile.
std::string unique_path(const std::string& folder, const std::string& name);

}  // namespace tamsel::webkitgtk
