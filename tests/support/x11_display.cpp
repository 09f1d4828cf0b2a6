#include "x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "eventually.h"
#include "subprocess.h"

namespace tamsel::test {
namespace {

using clock = std::chrono::steady_clock;

// Windows come and go under the test's feet (the launcher may end at any
// moment), so X errors such as BadWindow are expected answers, not faults.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

std::string property_text(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (actual_type == type && format == 8) text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

}  // namespace

xvfb_server::xvfb_server() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  child_options options;
  // -terminate: the server ends by itself once its last client has gone,
  // so a test process that dies without its destructor leaves no server.
  options.argv = {"Xvfb",         "-displayfd", "3",   "-screen",   "0",
                  "1600x1000x24", "-nolisten",  "tcp", "-terminate"};
  // The server writes its display number to descriptor 3 once it accepts
  // clients.
  options.pass_fds = {{ready[1], 3}};
  try {
    pid_ = spawn_child(options);
  } catch (...) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw;
  }
  ::close(ready[1]);

  std::string number;
  const auto deadline = clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && clock::now() < deadline) {
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[16];
    ssize_t n = ::read(ready[0], chunk, sizeof chunk);
    if (n <= 0) break;
    number.append(chunk, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    stop_child(pid_, SIGKILL);
    throw std::runtime_error("Xvfb did not say which display it serves");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

xvfb_server::~xvfb_server() {
  stop_child(pid_);
}

x11_client::x11_client(const std::string& display) {
  XSetErrorHandler(ignore_x_error);
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot connect to X display " + display);
}

x11_client::~x11_client() {
  XCloseDisplay(display_);
}

std::optional<x11_window> x11_client::wait_for_window(const std::string& title,
                                                      std::chrono::milliseconds timeout) {
  const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  std::optional<x11_window> found;
  eventually(
      [&] {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
          for (unsigned int i = 0; i < count && !found; ++i) {
            if (!is_mapped(children[i])) continue;
            std::string name = property_text(display_, children[i], net_wm_name, utf8);
            if (name.empty()) name = property_text(display_, children[i], XA_WM_NAME, XA_STRING);
            if (name == title) found = children[i];
          }
          if (children != nullptr) XFree(children);
        }
        return found.has_value();
      },
      timeout, std::chrono::milliseconds(20));
  return found;
}

bool x11_client::is_mapped(x11_window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

bool x11_client::wait_until_gone(x11_window window, std::chrono::milliseconds timeout) {
  return eventually([&] { return !is_mapped(window); }, timeout);
}

std::pair<int, int> x11_client::size_of(x11_window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return {0, 0};
  return {attributes.width, attributes.height};
}

void x11_client::request_size(x11_window window, int width, int height) {
  XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(display_);
}

std::pair<int, int> x11_client::settled_size(x11_window window, std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds timeout) {
  std::pair<int, int> last = size_of(window);
  auto since = clock::now();
  eventually(
      [&] {
        const std::pair<int, int> now = size_of(window);
        if (now != last) {
          last = now;
          since = clock::now();
        }
        return clock::now() - since >= quiet;
      },
      timeout, std::chrono::milliseconds(20));
  return last;
}

std::optional<std::pair<int, int>> x11_client::min_size_hint(x11_window window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)) {
    return std::nullopt;
  }
  return std::make_pair(hints.min_width, hints.min_height);
}

std::pair<std::string, std::string> x11_client::wm_class(x11_window window) {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return {};
  std::pair<std::string, std::string> result{hint.res_name ? hint.res_name : "",
                                             hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return result;
}

pid_t x11_client::pid_of(x11_window window) {
  const Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = -1;
  if (XGetWindowProperty(display_, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &actual_type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  return pid;
}

uint32_t x11_client::pixel(x11_window window, int x, int y) {
  const std::vector<uint32_t> one = pixels(window, x, y, 1, 1);
  return one.empty() ? 0 : one.front();
}

std::vector<uint32_t> x11_client::pixels(x11_window window, int x, int y, int width, int height) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return {};
  XImage* image = XGetImage(display_, window, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  // Each channel scaled from its mask to 8 bits.
  auto channel = [](unsigned long value, unsigned long mask) -> uint32_t {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long max = mask >> shift;
    return static_cast<uint32_t>(((value & mask) >> shift) * 255 / max);
  };
  const Visual* visual = attributes.visual;
  std::vector<uint32_t> colours;
  colours.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long value = XGetPixel(image, column, row);
      colours.push_back(channel(value, visual->red_mask) << 16 |
                        channel(value, visual->green_mask) << 8 |
                        channel(value, visual->blue_mask));
    }
  }
  XDestroyImage(image);
  return colours;
}

bool x11_client::send_delete_window(x11_window window) {
  const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  Atom* offered = nullptr;
  int count = 0;
  bool takes_it = false;
  if (XGetWMProtocols(display_, window, &offered, &count)) {
    for (int i = 0; i < count; ++i) takes_it = takes_it || offered[i] == delete_window;
    XFree(offered);
  }
  if (!takes_it) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
  return true;
}

bool x11_client::save_ppm(x11_window window, const std::string& path) {
  const auto [width, height] = size_of(window);
  if (width <= 0 || height <= 0) return false;
  const std::vector<uint32_t> colours = pixels(window, 0, 0, width, height);
  if (colours.empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (const uint32_t colour : colours) {
    const char rgb[3] = {static_cast<char>(colour >> 16 & 0xff),
                         static_cast<char>(colour >> 8 & 0xff), static_cast<char>(colour & 0xff)};
    out.write(rgb, sizeof rgb);
  }
  return static_cast<bool>(out);
}

bool x11_client::click(x11_window window, int x, int y, int button) {
  child_options options;
  options.argv = {"xdotool",         "mousemove",       "--window", std::to_string(window),
                  std::to_string(x), std::to_string(y), "click",    std::to_string(button)};
  options.env["DISPLAY"] = DisplayString(display_);
  options.stdin_fd = options.stdout_fd = options.stderr_fd = kInherit;
  pid_t pid = -1;
  try {
    pid = spawn_child(options);
  } catch (const std::exception&) {
    return false;
  }
  const std::optional<int> status = wait_child(pid, std::chrono::seconds(10));
  if (!status) stop_child(pid, SIGKILL);
  return status == 0;
}

}  // namespace tamsel::test
