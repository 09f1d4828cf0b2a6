/*
 * Runs desktop programs to their end with trimmed output, and owns a private dbus-daemon that it
 * waits for before use.
 */
#include "desktop_tools.h"

#include <filesystem>
#include <stdexcept>

#include "eventually.h"

namespace tamsel::test {

using namespace std::chrono_literals;

command_result run_tool(const std::vector<std::string>& argv, const env_changes& env,
                        std::chrono::milliseconds timeout) {
  child_options options;
  options.argv = argv;
  options.env = env;
  command_result result = run_child(options, timeout);
  // All trailing newlines and carriage returns go, so "Playing\r\n" compares equal to "Playing".
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r')) {
    result.output.pop_back();
  }
  return result;
}

session_bus::session_bus(const std::string& dir) {
  const std::string socket = dir + "/bus";
  address_ = "unix:path=" + socket;
  child_options options;
  options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_};
  pid_ = spawn_child(options);
  // The daemon counts as up once its socket file exists, checked every 50 ms for up to 10 s;
  // otherwise it is stopped here, since no destructor runs for an object whose constructor throws.
  if (!eventually([&] { return std::filesystem::exists(socket); }, 10s, 50ms)) {
    stop_child(pid_);
    throw std::runtime_error("dbus-daemon did not make its socket");
  }
}

session_bus::~session_bus() {
  stop_child(pid_);
}

}  // namespace tamsel::test
