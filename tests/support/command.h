// Runs a command to its end for the tests that drive outside tools (cmake,
// cpack, dpkg-deb, lintian, a compiler): its output collected, every wait
// bounded.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::test {

struct command_result {
  int status = -1;     // exit code, 128 + signal, or -1 when it could not run or timed out
  std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] through PATH) in `working_dir` (empty: this one) with
// `env` changed on top of this process's environment (nullopt unsets), and
// kills it when it has not ended within `timeout`.
command_result run_command(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env = {},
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
