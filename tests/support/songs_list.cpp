#include "songs_list.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tamsel::test {

namespace {
constexpr int kFirstRowY = 204, kRowHeight = 44, kTextHalfHeight = 5;
constexpr int kTitleX = 320, kTitleWidth = 240;
constexpr uint32_t kBrightRed = 0x80;
constexpr int kBarTitleX = 88, kBarTitleY = 758, kBarTitleWidth = 312, kBarTitleHeight = 17;
}  // namespace

bool songs_row_shows_text(x11_client& display, x11_window window, int row) {
  const int y = kFirstRowY + kRowHeight * row;
  const std::vector<uint32_t> colours =
      display.pixels(window, kTitleX, y - kTextHalfHeight, kTitleWidth, 2 * kTextHalfHeight + 1);
  return std::any_of(colours.begin(), colours.end(),
                     [](uint32_t colour) { return (colour >> 16 & 0xff) > kBrightRed; });
}

std::vector<uint32_t> now_playing_title_pixels(x11_client& display, x11_window window) {
  return display.pixels(window, kBarTitleX, kBarTitleY, kBarTitleWidth, kBarTitleHeight);
}

}  // namespace tamsel::test
