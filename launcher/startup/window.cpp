/*
 * Loads the window module with dlopen and wraps each of its C steps, turning a failure into a
 * std::runtime_error that carries the module's message. load_window_module resolves the exported
 * struct, checks its version, and checks that the four steps called here are set. present and
 * shown are not checked. Each step wrapper gives the module a fresh, empty buffer of kErrorSize
 * bytes and raises its contents when the step returns 0.
 */
#include "startup/window.h"

#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>

namespace tamsel {
namespace {

constexpr size_t kErrorSize = 1024;

// `error` is the module's buffer of kErrorSize bytes; it is terminated here
// in case the module filled it to the end.
[[noreturn]] void raise_module_error(char* error) {
  error[kErrorSize - 1] = '\0';
  // An empty buffer still yields a message, so the exception never carries empty text.
  throw std::runtime_error(error[0] != '\0' ? error : "the window module gave no reason");
}

}  // namespace

const tamsel_window_module& load_window_module(const std::string& launcher_dir) {
  const std::string path = launcher_dir + "/tamsel-webkitgtk.so";
  // RTLD_NOW resolves the module's symbols at load, so a missing library symbol fails here rather
  // than at a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw std::runtime_error(why != nullptr ? why : path + ": cannot be loaded");
  }
  const auto* module =
      static_cast<const tamsel_window_module*>(::dlsym(handle, TAMSEL_WINDOW_MODULE_SYMBOL));
  if (module == nullptr) {
    throw std::runtime_error(path + ": exports no " TAMSEL_WINDOW_MODULE_SYMBOL);
  }
  // The version says which fields exist, so it is checked before any other.
  if (module->version != TAMSEL_WINDOW_MODULE_VERSION) {
    throw std::runtime_error(path + ": window module version " + std::to_string(module->version) +
                             " is not the launcher's " +
                             std::to_string(TAMSEL_WINDOW_MODULE_VERSION));
  }
  if (module->initialise == nullptr || module->warm == nullptr || module->create == nullptr ||
      module->run == nullptr) {
    throw std::runtime_error(path + ": the window module lacks one of its steps");
  }
  // The handle is never closed, so the returned reference stays valid for the rest of the process.
  return *module;
}

void initialise_window(const tamsel_window_module& module, const tamsel_window_settings& settings) {
  char error[kErrorSize] = "";
  if (!module.initialise(&settings, error, sizeof error)) raise_module_error(error);
}

void warm_window(const tamsel_window_module& module, const tamsel_window_settings& settings,
                 std::chrono::milliseconds duration) {
  char error[kErrorSize] = "";
  // The duration is clamped to 0..60000 before narrowing to uint32_t. A negative duration becomes
  // 0, and 90 s becomes 60000.
  const auto milliseconds =
      static_cast<uint32_t>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, 60000));
  if (!module.warm(&settings, milliseconds, error, sizeof error)) raise_module_error(error);
}

void create_window(const tamsel_window_module& module, const tamsel_window_settings& settings) {
  char error[kErrorSize] = "";
  if (!module.create(&settings, error, sizeof error)) raise_module_error(error);
}

void run_window(const tamsel_window_module& module) {
  char error[kErrorSize] = "";
  if (!module.run(error, sizeof error)) raise_module_error(error);
}

}  // namespace tamsel
