// Runs a command to its end for the tests that drive outside tools (cmake,
// cpack, dpkg-deb, lintian, a compiler): its output collected, every wait
// bounded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "subprocess.h"

namespace tamsel::test {

// Runs `argv` (argv[0] through PATH) in `working_dir` (empty: this one) with
// `env` changed on top of this process's environment (nullopt unsets), and
// kills it when it has not ended within `timeout`. The output holds
// standard output and standard error, interleaved, and says when the
// command could not be started or timed out.
command_result run_command(const std::vector<std::string>& argv, const env_changes& env = {},
                           const std::string& working_dir = "",
                           std::chrono::seconds timeout = std::chrono::seconds(120));

// A temporary directory, removed with everything in it by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tamsel::test
