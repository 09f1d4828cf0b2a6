/*
 * Locates and loads the backend package. install_root_of gives the root two levels above the
 * launcher's resolved path, backend_search_path lists that root and then the build-time system
 * directory, find_backend_package takes the first place holding a `server` directory, and
 * load_backend_app loads its main.so, checks the exported `app` and opens it. Each failure returns
 * false with a one-line message in `*err`.
 */
#include "startup/package.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>

namespace tamsel {
namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool install_root_of(const std::string& program_path, std::string* root, std::string* err) {
  char resolved[PATH_MAX];
  if (::realpath(program_path.c_str(), resolved) == nullptr) {
    *err = "cannot resolve the launcher's own path " + program_path;
    return false;
  }
  // For a resolved path /opt/x/launcher/tamsel the root is /opt/x. Because realpath has resolved
  // symlinks, a link placed elsewhere still leads to the real install.
  std::filesystem::path path(resolved);
  *root = path.parent_path().parent_path().string();
  return true;
}

std::string_view system_backend_dir() {
  return TAMSEL_SYSTEM_BACKEND_DIR;
}

std::vector<std::string> backend_search_path(const std::string& base_dir,
                                             std::string_view system_dir) {
  std::vector<std::string> path{base_dir};
  // This is a plain string comparison, so a base_dir that spells the system directory differently,
  // such as with a trailing slash, is listed twice.
  if (system_dir != base_dir) path.emplace_back(system_dir);
  return path;
}

bool find_backend_package(const std::vector<std::string>& search_path, std::string* package_dir,
                          std::string* err) {
  for (const std::string& place : search_path) {
    // Only a directory counts; a plain file named server is passed over and the search moves on.
    std::string candidate = place + "/server";
    if (is_directory(candidate)) {
      *package_dir = candidate;
      return true;
    }
  }
  *err = "no backend package 'server' in";
  // Places /a and /b give "no backend package 'server' in /a, /b".
  for (size_t i = 0; i < search_path.size(); ++i) {
    *err += (i == 0 ? " " : ", ") + search_path[i];
  }
  return false;
}

bool load_backend_app(const std::string& package_dir, const tamsel_host* host, loaded_app* out,
                      std::string* err) {
  const std::string path = package_dir + "/main.so";
  if (!is_regular_file(path)) {
    *err = path + ": missing (the backend's application)";
    return false;
  }
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
  // first call. RTLD_LOCAL keeps the backend's symbols out of later lookups.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *err = path + ": cannot load: " + (why != nullptr ? why : "unknown error");
    return false;
  }
  ::dlerror();
  const auto* app = static_cast<const tamsel_app*>(::dlsym(handle, "app"));
  if (app == nullptr) {
    *err = path + ": exports no 'app'";
    return false;
  }
  // Only the major version must match; a different minor is accepted.
  if (app->abi.major != TAMSEL_ABI_MAJOR) {
    *err = path + ": 'app' speaks backend ABI " + std::to_string(app->abi.major) + "." +
           std::to_string(app->abi.minor) + ", this launcher speaks " +
           std::to_string(TAMSEL_ABI_MAJOR) + "." + std::to_string(TAMSEL_ABI_MINOR);
    return false;
  }
  if (app->open == nullptr || app->handle == nullptr) {
    *err = path + ": 'app' lacks its open or handle function";
    return false;
  }

  // Starts empty, so a backend that fails without writing a reason yields "no reason given".
  char reason[512] = "";
  void* state = nullptr;
  int opened = 0;
  try {
    opened = app->open(host, &state, reason, sizeof reason);
  } catch (const std::exception& e) {
    *err = path + ": open threw: " + e.what();
    return false;
  } catch (...) {
    *err = path + ": open threw an unknown exception";
    return false;
  }
  if (!opened) {
    // Terminates the buffer even if open filled all of it without a null byte.
    reason[sizeof reason - 1] = '\0';
    *err = path + ": open failed: " + (reason[0] != '\0' ? reason : "no reason given");
    return false;
  }
  out->app = app;
  out->state = state;
  return true;
}

}  // namespace tamsel
