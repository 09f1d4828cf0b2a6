// The launcher's own settings in the backend package's `config.toml`: the
// host it announces and the port it serves on. The backend may keep keys of
// its own in the same file; they are not read here.
//
// Each reader returns false and fills `*err` with one line naming the file,
// the key and what is wrong; the caller reports it and stops start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

struct backend_settings {
  std::string server_host;
  uint16_t server_port = 0;
};

// Reads SERVER_HOST (a string) and SERVER_PORT (an integer from 1 to 65535)
// from the TOML file `config_path`.
bool load_backend_settings(const std::string& config_path, backend_settings* settings,
                           std::string* err);

// The same for the text of such a file; `config_path` names it in messages.
bool parse_backend_settings(std::string_view text, const std::string& config_path,
                            backend_settings* settings, std::string* err);

}  // namespace tamsel
