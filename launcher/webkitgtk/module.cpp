// The window module's C interface (launcher/startup/window_module.h): the
// steps of the window attempt, each turning a failure into the message the
// launcher prints in its notice line.
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>

#include "startup/window_module.h"
#include "tamsel/app.h"  // TAMSEL_STRUCT_HAS
#include "toolkit.h"
#include "web_window.h"

namespace {

void put_error(const std::string& message, char* error, size_t error_size) {
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", message.c_str());
}

// The settings as far as this module reads them: an older, shorter struct
// from a launcher that does not know every field is refused.
bool settings_usable(const tamsel_window_settings* settings, std::string* err) {
  if (settings == nullptr || !TAMSEL_STRUCT_HAS(tamsel_window_settings, settings, debug)) {
    *err = "the launcher gave window settings this module cannot read";
    return false;
  }
  if (settings->application_id == nullptr || settings->title == nullptr ||
      settings->url == nullptr) {
    *err = "the window settings lack the application id, the title or the address";
    return false;
  }
  return true;
}

// Runs one step; no C++ exception crosses into the launcher.
template <typename Step>
int guarded(Step step, char* error, size_t error_size) {
  std::string err;
  try {
    if (step(&err)) return 1;
  } catch (const std::exception& e) {
    err = e.what();
  } catch (...) {
    err = "the window module failed";
  }
  put_error(err, error, error_size);
  return 0;
}

int module_initialise(const tamsel_window_settings* settings, char* error, size_t error_size) {
  return guarded(
      [&](std::string* err) {
        return settings_usable(settings, err) &&
               tamsel::webkitgtk::initialise_toolkit(*settings, err);
      },
      error, error_size);
}

int module_warm(const tamsel_window_settings* settings, uint32_t milliseconds, char* error,
                size_t error_size) {
  return guarded(
      [&](std::string* err) {
        return settings_usable(settings, err) &&
               tamsel::webkitgtk::warm_web_view(*settings, milliseconds, err);
      },
      error, error_size);
}

int module_create(const tamsel_window_settings* settings, char* error, size_t error_size) {
  return guarded(
      [&](std::string* err) {
        return settings_usable(settings, err) &&
               tamsel::webkitgtk::create_web_window(*settings, err);
      },
      error, error_size);
}

int module_run(char* error, size_t error_size) {
  return guarded([](std::string* err) { return tamsel::webkitgtk::run_web_window(err); }, error,
                 error_size);
}

int module_present() {
  return tamsel::webkitgtk::present_web_window() ? 1 : 0;
}
int module_shown() {
  return tamsel::webkitgtk::web_window_shown() ? 1 : 0;
}

}  // namespace

// The exported symbol has the name of the interface's type, which C++ cannot
// give a variable in the same scope; the assembler name gives it instead.
extern "C" __attribute__((visibility("default")))
const struct tamsel_window_module exported_window_module __asm__(TAMSEL_WINDOW_MODULE_SYMBOL) = {
    TAMSEL_WINDOW_MODULE_VERSION,
    module_initialise,
    module_create,
    module_run,
    module_warm,
    module_present,
    module_shown,
};
