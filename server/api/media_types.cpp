/*
 * Picks a Content-Type from the text after a file name's last dot. It compares that text
 * case-insensitively against a fixed table and falls back to application/octet-stream.
 */
#include "api/media_types.h"

#include "base/ascii.h"

namespace tamsel::player {

const char* content_type_for(std::string_view name) {
  // The last dot wins, so "a.tar.gz" gives "gz". A name with no dot gives an empty extension, and
  // so does one ending in a dot.
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  struct entry {
    const char* ext;
    const char* type;
  };
  static constexpr entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      // ES modules must come as JavaScript, or the browser refuses them.
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  };
  // A linear scan that returns on the first hit. Each extension appears once, so the order of the
  // table does not change any result.
  for (const entry& e : kTypes) {
    if (ascii_iequals(ext, e.ext)) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace tamsel::player
