#include "api/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "library/safe_open.h"
#include "tamsel/app.hpp"

namespace tamsel::player {
namespace {

void reply_text(tamsel_response* response, const tamsel_response_api* api, int status,
                std::string_view text) {
  api->set_status(response, status);
  api->set_body(response, str("text/plain; charset=utf-8"), str(text));
}

// Closes a directory descriptor on every way out.
struct dir_fd {
  int fd = -1;
  ~dir_fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const char* content_type_for(std::string_view name) {
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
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
  for (const entry& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return "application/octet-stream";
}

void static_files::handle(const tamsel_request* request, tamsel_response* response,
                          const tamsel_response_api* api) const {
  const std::string_view method = view(request->method);
  if (method != "GET" && method != "HEAD") {
    api->add_header(response, str("Allow"), str("GET, HEAD"));
    reply_text(response, api, 405, "Method Not Allowed\n");
    return;
  }
  std::string path(view(request->path));
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    reply_text(response, api, 404, "Not Found\n");
    return;
  }
  if (path.back() == '/') path += "index.html";

  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  for (const std::string& part : parts) {
    if (part[0] == '.') {  // ".", "..", and hidden files
      reply_text(response, api, 404, "Not Found\n");
      return;
    }
  }
  if (parts.empty()) {
    reply_text(response, api, 404, "Not Found\n");
    return;
  }

  dir_fd dir;
  dir.fd = ::open(web_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir.fd >= 0 && i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir.fd);
    dir.fd = next;
  }
  if (dir.fd < 0) {
    reply_text(response, api, 404, "Not Found\n");
    return;
  }
  struct stat st {};
  std::string why;
  const int fd = open_regular_file_at(dir.fd, parts.back().c_str(), &st, &why);
  if (fd < 0) {
    reply_text(response, api, 404, "Not Found\n");
    return;
  }
  api->add_header(response, str("Cache-Control"), str("no-cache"));
  api->set_body_fd(response, str(content_type_for(parts.back())), fd);
}

}  // namespace tamsel::player
