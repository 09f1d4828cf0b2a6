// Finding and loading the backend package `server`: the install root, the
// backend search path and the application in `main.so` (its settings file is
// read by startup/settings.h).
//
// Each loader returns false and fills `*err` with one line naming the file and
// what is wrong; the caller reports it and stops start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsel/app.h"

namespace tamsel {

// The install root of a program file: its real path's parent, twice.
bool install_root_of(const std::string& program_path, std::string* root, std::string* err);

// The system place of backend packages, fixed at build time
// (<libdir>/tamsel).
std::string_view system_backend_dir();

// The backend search path: `base_dir` first, then `system_dir` (once: not
// again when the launcher runs from the system place itself). Absolute
// directories only.
std::vector<std::string> backend_search_path(const std::string& base_dir,
                                             std::string_view system_dir = system_backend_dir());

// The package directory `server` in the first place of `search_path` that has
// one.
bool find_backend_package(const std::vector<std::string>& search_path, std::string* package_dir,
                          std::string* err);

struct loaded_app {
  const tamsel_app* app = nullptr;
  void* state = nullptr;
};

// Opens `main.so` of the package, takes its `app`, checks the ABI version and
// calls its `open` with `host`. `host` must outlive the process's use of the
// app. The shared object is never closed.
bool load_backend_app(const std::string& package_dir, const tamsel_host* host, loaded_app* out,
                      std::string* err);

}  // namespace tamsel
