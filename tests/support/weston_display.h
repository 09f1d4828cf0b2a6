// A Wayland compositor of the test's own: weston with its headless backend,
// on a socket in a private XDG_RUNTIME_DIR, so a client started with
// WAYLAND_DISPLAY set (and DISPLAY unset) opens its windows there. Every
// wait is bounded.
#pragma once

#include <sys/types.h>

#include <string>

namespace tamsel::test {

class weston_server {
 public:
  // Starts weston and waits until its socket exists; throws when it cannot
  // be started or does not come up in time.
  weston_server();
  ~weston_server();  // stops the compositor and removes its runtime folder
  weston_server(const weston_server&) = delete;
  weston_server& operator=(const weston_server&) = delete;

  const std::string& runtime_dir() const { return runtime_dir_; }  // XDG_RUNTIME_DIR
  const std::string& socket() const { return socket_; }            // WAYLAND_DISPLAY

 private:
  pid_t pid_ = -1;
  std::string runtime_dir_;
  std::string socket_ = "tamsel-test";
};

}  // namespace tamsel::test
