/*
 * Loads the launcher's two settings from a TOML file. load_backend_settings checks that the path
 * names a regular file, reads it whole and hands the text to parse_backend_settings, which does
 * every key check. Checking stops at the first wrong key. Both fields of *settings are written
 * only after every check passes, so a failure leaves them as they were.
 */
#include "startup/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/toml.h"

namespace tamsel {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool load_backend_settings(const std::string& config_path, backend_settings* settings,
                           std::string* err) {
  // A directory is refused here too, with the same "missing" message, before any stream is opened.
  if (!is_regular_file(config_path)) {
    *err = config_path + ": missing (the backend's settings file)";
    return false;
  }
  std::ifstream file(config_path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // The stream's state after rdbuf covers a failed open as well as a failed read.
  if (!file) {
    *err = config_path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  return parse_backend_settings(text.str(), config_path, settings, err);
}

bool parse_backend_settings(std::string_view text, const std::string& config_path,
                            backend_settings* settings, std::string* err) {
  toml::table table;
  if (!parse_toml(text, config_path, &table, err)) return false;

  const toml::node* host = table.get("SERVER_HOST");
  if (host == nullptr) {
    *err = config_path + ": SERVER_HOST: missing";
    return false;
  }
  if (!host->is_string()) {
    *err = config_path + ": SERVER_HOST: must be a string, not " + describe_toml_type(*host);
    return false;
  }
  const toml::node* port = table.get("SERVER_PORT");
  if (port == nullptr) {
    *err = config_path + ": SERVER_PORT: missing";
    return false;
  }
  if (!port->is_integer()) {
    *err = config_path + ": SERVER_PORT: must be an integer, not " + describe_toml_type(*port);
    return false;
  }
  const int64_t value = port->as_integer()->get();
  // For example 8080 passes, while 0 or 70000 fails, so the cast below never truncates.
  if (value < 1 || value > 65535) {
    *err = config_path + ": SERVER_PORT: must be from 1 to 65535, not " + std::to_string(value);
    return false;
  }
  settings->server_host = host->as_string()->get();
  settings->server_port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace tamsel
