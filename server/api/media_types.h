// The Content-Types the player serves files with, by file name: the
// interface's files and the albums' cover images.
#pragma once

#include <string_view>

namespace tamsel::player {

// The Content-Type of a file name by its extension (case-insensitive);
// application/octet-stream for an extension not in the table.
const char* content_type_for(std::string_view file_name);

}  // namespace tamsel::player
