/*
 * Runs a command through run_child with standard error folded into standard output, and turns a
 * failure to start or a timeout into text in the output; temp_dir makes a fresh directory under
 * the system temporary path and removes it, contents and all.
 */
#include "command.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tamsel::test {

command_result run_command(const std::vector<std::string>& argv, const env_changes& env,
                           const std::string& working_dir, std::chrono::seconds timeout) {
  child_options options;
  options.argv = argv;
  options.env = env;
  options.working_dir = working_dir;
  options.stderr_fd = kSameAsStdout;
  command_result result;
  try {
    result = run_child(options, timeout);
  } catch (const std::exception&) {
    // Any exception from run_child is read as the command not starting, e.g. "cmake: cannot be
    // started".
    result.output = argv.empty() ? "(no command)" : argv[0] + ": cannot be started";
    return result;
  }
  if (result.status == -1) result.output += "\n(timed out)";
  return result;
}

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-test-XXXXXX").string();
  // mkdtemp fills in the six X's in place, so pattern then holds the path of the directory it
  // made.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Give back what a test took away (a directory made unreadable), so the
  // removal can go through.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // Every error lands in ec and is ignored, so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

}  // namespace tamsel::test
