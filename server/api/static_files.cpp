/*
 * Serves files from the web directory for GET and HEAD requests. The request path is split into
 * components, and any component starting with '.' is refused. The directories are then opened one
 * at a time with openat from web_dir_, without following links, and the last component is opened
 * as a regular file by open_regular_file_at. The resulting descriptor becomes the response body,
 * and every failure along the way is a plain-text 404.
 */
#include "api/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "api/caching.h"
#include "api/media_types.h"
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
  // A path ending in '/' names that directory's index.html: "/" becomes "/index.html" and "/x/"
  // becomes "/x/index.html", so parts is never left empty by a trailing slash.
  if (path.back() == '/') path += "index.html";

  std::vector<std::string> parts;
  size_t pos = 1;
  // Empty components from repeated slashes are dropped, so "/a//b" gives parts {"a", "b"}; pos
  // starts at 1 to skip the leading '/'.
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
  // Each step closes the previous descriptor before storing the next, so dir_fd only ever owns the
  // current one. A failed openat stores -1, which ends the loop and leads to the 404 below.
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
  revalidate_each_time(reply{response, api});
  api->set_body_fd(response, str(content_type_for(parts.back())), fd);
}

}  // namespace tamsel::player
