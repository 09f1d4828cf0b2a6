// The backend the HTTP fuzzer serves: every part of the response API, driven
// by the request, and nothing that sleeps or writes files.
//   /            a small page (set_body)
//   /echo        the request as the handler saw it
//   /file        the package file "track.bin" through a descriptor; the
//                query's status=N sets the status
//   /headers     the query's name=...&value=... as a response header
//   /status      the query's code=N as the status, no body
//   /throw       throws           /zero      returns 0
#include "fuzz_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include "tamsel/app.hpp"

namespace tamsel::fuzz {
namespace {

std::string package_dir;

int fuzz_open(const tamsel_host* host, void** state, char*, size_t) {
  package_dir = std::string(view(host->package_dir));
  *state = nullptr;
  return 1;
}

int fuzz_handle(void*, const tamsel_request* request, tamsel_response* response,
                const tamsel_response_api* api) {
  const std::string_view path = view(request->path);
  const std::string_view query = view(request->query);
  if (path == "/") {
    api->set_status(response, 200);
    api->set_body(response, str("text/html"), str("<!doctype html><title>fuzz</title>"));
    return 1;
  }
  if (path == "/echo") {
    std::string text = std::string(view(request->method)) + " " + std::string(path) + "?" +
                       std::string(query) + " from " + std::string(view(request->peer)) + "\n";
    for (size_t i = 0; i < request->header_count; ++i) {
      text += std::string(view(request->headers[i].name)) + ": " +
              std::string(view(request->headers[i].value)) + "\n";
    }
    text += view(request->body);
    api->set_body(response, str("text/plain"), str(text));
    return 1;
  }
  if (path == "/file") {
    const std::string status = query_value(query, "status");
    if (!status.empty()) api->set_status(response, std::atoi(status.c_str()));
    const int fd = ::open((package_dir + "/track.bin").c_str(), O_RDONLY | O_CLOEXEC);
    return api->set_body_fd(response, str(query_value(query, "type")), fd);
  }
  if (path == "/headers") {
    api->add_header(response, str(query_value(query, "name")), str(query_value(query, "value")));
    api->set_body(response, str(""), str(""));
    return 1;
  }
  if (path == "/status") {
    api->set_status(response, std::atoi(query_value(query, "code").c_str()));
    return 1;
  }
  if (path == "/throw") throw std::runtime_error("fuzz handler failure");
  if (path == "/zero") return 0;
  api->set_status(response, 404);
  api->set_body(response, str("text/plain"), str("Not Found\n"));
  return 1;
}

}  // namespace

const tamsel_app fuzz_app = {
    {TAMSEL_ABI_MAJOR, TAMSEL_ABI_MINOR},
    "Tamsel fuzz backend",
    fuzz_open,
    fuzz_handle,
};

}  // namespace tamsel::fuzz
