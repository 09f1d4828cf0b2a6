// Where the bundled player's songs view draws its rows, and the now-playing
// bar its title, for the tests and benchmarks that read the real window back
// through the X server: in the 1240x820 window the rows are 44 px apart from
// y = 204, and titles start at x = 320. Change these with the interface's
// layout (server/web/app.css).
#pragma once

#include <cstdint>
#include <vector>

#include "x11_display.h"

namespace tamsel::test {

// Whether the songs list shows text at list row `row` (0 is the first
// song): a row that is there has text pixels far brighter than the dark
// background; an empty list, the empty state or a page not yet painted has
// none there.
bool songs_row_shows_text(x11_client& display, x11_window window, int row);

// The pixels of the title line of the now-playing bar (along the window's
// bottom, right of the cover, from x = 88 and y = 758 to 775): they change
// when the bar shows another title, from "Nothing playing" to a song's.
std::vector<uint32_t> now_playing_title_pixels(x11_client& display, x11_window window);

}  // namespace tamsel::test
