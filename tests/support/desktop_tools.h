// What the tests of the player on a desktop share: the desktop programs they
// drive (playerctl, xdotool, dbus-send, gst-launch-1.0) run to their end
// with the answer as printed, and a session bus of the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "subprocess.h"

namespace tamsel::test {

// Runs `argv` to its end, at most `timeout` (killed then): its status and
// its standard output without the trailing newline, so an answer compares
// as the program printed it (its standard error goes to /dev/null).
command_result run_tool(const std::vector<std::string>& argv, const env_changes& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A session bus of the test's own (dbus-daemon on a socket in `dir`): the
// backend's MPRIS player goes there, and playerctl reads what plays from
// it. Stopped by the destructor; throws when it does not come up.
class session_bus {
 public:
  explicit session_bus(const std::string& dir);
  ~session_bus();
  session_bus(const session_bus&) = delete;
  session_bus& operator=(const session_bus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace tamsel::test
