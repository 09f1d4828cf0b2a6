// The backend the desktop tests run the window on: a page server whose pages
// the test writes itself, so each test holds the links, frames and media it
// needs. Every request is appended to requests.log in the package directory
// as "METHOD /path" or "METHOD /path?query", one line each. Routes:
//   /                 pages/index.html
//   /NAME             pages/NAME, typed by its extension (.html, .js, .wav)
//   /attachment/NAME  a small body with "Content-Disposition: attachment;
//                     filename="NAME"", which a browser saves
//   /redirect?to=URL  302 to URL (the raw query value)
// Anything else is 404. Only GET and HEAD are answered.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "tamsel/app.hpp"

namespace {

using tamsel::query_value;
using tamsel::str;
using tamsel::view;

struct backend_state {
  std::string package_dir;
  int request_log = -1;
};

std::string_view type_of(std::string_view name) {
  auto ends_with = [&](std::string_view end) {
    return name.size() >= end.size() && name.substr(name.size() - end.size()) == end;
  };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".wav")) return "audio/wav";
  return "application/octet-stream";
}

int not_found(tamsel_response* response, const tamsel_response_api* api) {
  api->set_status(response, 404);
  api->set_body(response, str("text/plain; charset=utf-8"), str("Not Found\n"));
  return 1;
}

int desktop_open(const tamsel_host* host, void** state, char* error, size_t error_size) {
  static backend_state instance;
  instance.package_dir = std::string(view(host->package_dir));
  instance.request_log = ::open((instance.package_dir + "/requests.log").c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (instance.request_log < 0) {
    std::snprintf(error, error_size, "cannot open requests.log");
    return 0;
  }
  *state = &instance;
  return 1;
}

int desktop_handle(void* raw_state, const tamsel_request* request, tamsel_response* response,
                   const tamsel_response_api* api) {
  auto* state = static_cast<backend_state*>(raw_state);
  const std::string_view path = view(request->path);
  const std::string_view query = view(request->query);
  std::string line = std::string(view(request->method)) + " " + std::string(path);
  if (!query.empty()) line += "?" + std::string(query);
  line += "\n";
  // One write per line, with O_APPEND: lines from concurrent requests never mix.
  [[maybe_unused]] ssize_t written = ::write(state->request_log, line.data(), line.size());

  const std::string_view method = view(request->method);
  if (method != "GET" && method != "HEAD") {
    api->set_status(response, 405);
    return 1;
  }
  if (path.rfind("/attachment/", 0) == 0) {
    const std::string name(path.substr(std::string_view("/attachment/").size()));
    api->set_status(response, 200);
    api->add_header(response, str("Content-Disposition"),
                    str("attachment; filename=\"" + name + "\""));
    api->set_body(response, str("application/octet-stream"), str("attachment " + name + "\n"));
    return 1;
  }
  if (path == "/redirect") {
    api->set_status(response, 302);
    api->add_header(response, str("Location"), str(query_value(query, "to")));
    return 1;
  }
  const std::string name = path == "/" ? "index.html" : std::string(path.substr(1));
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    return not_found(response, api);
  }
  const int fd = ::open((state->package_dir + "/pages/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return not_found(response, api);
  api->add_header(response, str("Cache-Control"), str("no-store"));
  api->set_body_fd(response, str(type_of(name)), fd);
  return 1;
}

}  // namespace

const tamsel_app app = {TAMSEL_ABI_VERSION, "desktop test backend", desktop_open, desktop_handle};
