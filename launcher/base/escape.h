// Control characters made visible, so that text from a file or a peer stays
// one line in a message and cannot steer the terminal it is printed on.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// `text` with a line feed as "\n" and every other control character (below
// 0x20, and DEL) as "\xNN"; everything else, UTF-8 included, as it stands.
std::string escape_control_characters(std::string_view text);

}  // namespace tamsel
