// An X server of the test's own (Xvfb, on a display number it picked itself)
// and a small Xlib client that reads windows back from it: their titles,
// sizes, size hints, WM_CLASS and pixels, and asks them to close the way a
// window manager does. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of the header

namespace tamsel::test {

class xvfb_server {
 public:
  // Starts Xvfb with -displayfd and waits until it is ready; throws when it
  // cannot be started or does not answer in time.
  xvfb_server();
  ~xvfb_server();  // stops the server it started
  xvfb_server(const xvfb_server&) = delete;
  xvfb_server& operator=(const xvfb_server&) = delete;

  // The display name, such as ":3".
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

using x11_window = unsigned long;  // an X window id

class x11_client {
 public:
  // Connects to `display`; throws when it cannot.
  explicit x11_client(const std::string& display);
  ~x11_client();
  x11_client(const x11_client&) = delete;
  x11_client& operator=(const x11_client&) = delete;

  // The mapped top-level window whose title (_NET_WM_NAME, else WM_NAME) is
  // `title`; nullopt when none appeared within `timeout`.
  std::optional<x11_window> wait_for_window(const std::string& title,
                                            std::chrono::milliseconds timeout);
  // Whether `window` still exists and is mapped.
  bool is_mapped(x11_window window);
  // Waits up to `timeout` for `window` to be unmapped or destroyed.
  bool wait_until_gone(x11_window window, std::chrono::milliseconds timeout);

  std::pair<int, int> size_of(x11_window window);
  // Asks for a new size as a client may; the window's owner has the last word.
  void request_size(x11_window window, int width, int height);
  // Waits until the window's size has stayed the same for `quiet`, up to
  // `timeout`, and returns it.
  std::pair<int, int> settled_size(x11_window window, std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds timeout);

  // The minimum size of WM_NORMAL_HINTS, if the window gives one.
  std::optional<std::pair<int, int>> min_size_hint(x11_window window);
  // WM_CLASS as (instance, class).
  std::pair<std::string, std::string> wm_class(x11_window window);
  // _NET_WM_PID, or -1.
  pid_t pid_of(x11_window window);

  // The colour of one pixel of the window as 0xRRGGBB.
  uint32_t pixel(x11_window window, int x, int y);
  // The colours of a rectangle of the window, row by row, as 0xRRGGBB, read
  // in one request; empty when the window is gone or the rectangle is not
  // inside it.
  std::vector<uint32_t> pixels(x11_window window, int x, int y, int width, int height);

  // Clicks mouse `button` (1 the first, 3 the right one) at (x, y) inside
  // `window`, as the user does: real pointer events through xdotool, so the
  // page sees a user gesture. False when xdotool failed or did not finish in
  // time.
  bool click(x11_window window, int x, int y, int button = 1);

  // Writes the whole window as a binary PPM picture to `path`, for a test to
  // keep what the window showed when it failed. False when it could not.
  bool save_ppm(x11_window window, const std::string& path);

  // Sends WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager does when the
  // user clicks the close button. False when the window does not take it.
  bool send_delete_window(x11_window window);

 private:
  ::_XDisplay* display_ = nullptr;
};

}  // namespace tamsel::test
