// The backend's settings reader on arbitrary text: it either yields a port
// from 1 to 65535 or fails with one line that names the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "startup/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kName = "server/config.toml";
  tamsel::backend_settings settings;
  std::string err;
  const bool ok = tamsel::parse_backend_settings(
      std::string_view(reinterpret_cast<const char*>(data), size), kName, &settings, &err);
  if (ok && settings.server_port == 0) {
    std::fprintf(stderr, "fuzz_settings: port 0 accepted\n");
    std::abort();
  }
  if (!ok && (err.compare(0, kName.size(), kName) != 0 || err.find('\n') != std::string::npos)) {
    std::fprintf(stderr, "fuzz_settings: message does not name the file on one line: %s\n",
                 err.c_str());
    std::abort();
  }
  return 0;
}
