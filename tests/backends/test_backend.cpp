// The backend the tests run the launcher on. Its config.toml may say how
// `open` behaves (TEST_OPEN = "ok", "fail" or "throw"; or "sigpipe": succeed
// and start a thread that writes to a pipe nobody reads, then records in
// open-thread.log what the write returned), hold back the page
// at / (TEST_ROOT_DELAY_MS = N), and give media types for that page to probe
// (TEST_MEDIA_TYPES = { name = "type", ... }); every request is appended to
// requests.log in the package directory, and these routes show how the
// server treats a handler:
//   /            a small page; once loaded in a browser it asks for
//                /can-play/<name>/<canPlayType's answer, or "no"> for each
//                media type, then for /loaded
//   /echo...     the request as the handler saw it, as text (any path that
//                begins with /echo)
//   /typed?header=T&body=B&own-nosniff=1  adds the header "Content-Type: T"
//                (when given), then a body of type B (may be empty), and
//                its own X-Content-Type-Options when asked
//   /slow?ms=N   answers after N milliseconds
//   /throw       throws           /zero      returns 0
//   /nothing     sets nothing     /bad-status sets status 42 only
//   /status?code=N  sets status N only
//   /headers     tries forbidden headers and says which were refused
//   /file?name=F serves the package's file F through a descriptor
//   /file?name=F&status=N  the same with status N
//   /file?name=F&header=V  the same with the header "ETag: V" of its own
//   /file?name=F&type=T    the same with the header "Content-Type: T" too
#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "tamsel/app.hpp"

namespace {

using tamsel::query_value;
using tamsel::str;
using tamsel::view;

struct backend_state {
  std::string package_dir;
  int request_log = -1;
  int root_delay_ms = 0;
  std::string page;  // the page at /
};

// A JavaScript string literal of `text`.
std::string js_string(std::string_view text) {
  std::string literal = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') literal += '\\';
    if (c == '\n' || c == '<') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      literal += escaped;
      continue;
    }
    literal += c;
  }
  return literal + "'";
}

std::string root_page(const toml::table* media_types) {
  std::string script = "addEventListener('load', async () => {\n";
  if (media_types != nullptr) {
    script += "  const audio = new Audio();\n";
    for (const auto& [name, type] : *media_types) {
      script += "  await fetch('/can-play/' + " + js_string(name.str()) +
                " + '/' + (audio.canPlayType(" + js_string(type.value_or(std::string())) +
                ") || 'no'));\n";
    }
  }
  script += "  fetch('/loaded');\n});\n";
  return "<!doctype html><title>Tamsel Music Player</title>"
         "<body style=\"background:#0c0e14\">test backend<script>" +
         script + "</script></body>";
}

int test_open(const tamsel_host* host, void** state, char* error, size_t error_size) {
  // One state per loaded copy of this backend, living as long as it does.
  static backend_state instance;
  backend_state* s = &instance;
  s->package_dir = std::string(view(host->package_dir));
  s->page = root_page(nullptr);
  std::string mode = "ok";
  try {
    auto config = toml::parse_file(s->package_dir + "/config.toml");
    mode = config["TEST_OPEN"].value_or(std::string("ok"));
    s->root_delay_ms = config["TEST_ROOT_DELAY_MS"].value_or(0);
    s->page = root_page(config["TEST_MEDIA_TYPES"].as_table());
  } catch (const std::exception&) {
  }
  if (mode == "fail") {
    std::snprintf(error, error_size, "the test backend was told to fail");
    return 0;
  }
  if (mode == "throw") {
    throw std::runtime_error("the test backend was told to throw");
  }
  if (mode == "sigpipe") {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
    ::close(ends[0]);
    std::thread([write_end = ends[1], record = s->package_dir + "/open-thread.log"] {
      const ssize_t n = ::write(write_end, "x", 1);
      const std::string result = n < 0 && errno == EPIPE ? "EPIPE\n" : "no EPIPE\n";
      ::close(write_end);
      // Written aside and renamed, so a reader sees all of it or nothing.
      const std::string part = record + ".part";
      const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      [[maybe_unused]] ssize_t written = ::write(out, result.data(), result.size());
      ::close(out);
      std::rename(part.c_str(), record.c_str());
    }).detach();
  }
  s->request_log = ::open((s->package_dir + "/requests.log").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  *state = s;
  return 1;
}

int reply_text(tamsel_response* response, const tamsel_response_api* api, int status,
               std::string_view text) {
  api->set_status(response, status);
  api->set_body(response, str("text/plain; charset=utf-8"), str(text));
  return 1;
}

int test_handle(void* raw_state, const tamsel_request* request, tamsel_response* response,
                const tamsel_response_api* api) {
  auto* state = static_cast<backend_state*>(raw_state);
  const std::string_view path = view(request->path);
  const std::string_view query = view(request->query);
  if (state->request_log >= 0) {
    std::string line = std::string(view(request->method)) + " " + std::string(path) + "\n";
    [[maybe_unused]] ssize_t n = ::write(state->request_log, line.data(), line.size());
  }

  if (path == "/") {
    std::this_thread::sleep_for(std::chrono::milliseconds(state->root_delay_ms));
    api->set_status(response, 200);
    api->set_body(response, str("text/html; charset=utf-8"), str(state->page));
    return 1;
  }
  if (path.substr(0, 5) == "/echo") {
    std::string text = "method=" + std::string(view(request->method)) + "\n";
    text += "path=" + std::string(path) + "\n";
    // raw_path came with ABI 1.1: a request from an older launcher lacks it.
    const std::string_view raw_path = TAMSEL_STRUCT_HAS(tamsel_request, request, raw_path)
                                          ? view(request->raw_path)
                                          : std::string_view();
    text += "raw_path=" + std::string(raw_path) + "\n";
    text += "query=" + std::string(query) + "\n";
    text += "peer=" + std::string(view(request->peer)) + "\n";
    for (size_t i = 0; i < request->header_count; ++i) {
      text += "header=" + std::string(view(request->headers[i].name)) + ": " +
              std::string(view(request->headers[i].value)) + "\n";
    }
    text += "body=" + std::string(view(request->body));
    return reply_text(response, api, 200, text);
  }
  if (path == "/typed") {
    const std::string header = query_value(query, "header");
    if (!header.empty()) api->add_header(response, str("Content-Type"), str(header));
    if (query_value(query, "own-nosniff") == "1") {
      api->add_header(response, str("x-content-type-options"), str("nosniff"));
    }
    api->set_body(response, str(query_value(query, "body")), str("typed\n"));
    return 1;
  }
  if (path == "/slow") {
    int ms = std::atoi(query_value(query, "ms").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return reply_text(response, api, 200, "slow\n");
  }
  if (path == "/throw") throw std::runtime_error("handler failure");
  if (path == "/zero") return 0;
  if (path == "/nothing") return 1;
  if (path == "/bad-status") {
    api->set_status(response, 42);
    return 1;
  }
  if (path == "/status") {
    api->set_status(response, std::atoi(query_value(query, "code").c_str()));
    return 1;
  }
  if (path == "/headers") {
    std::string refused;
    const std::pair<std::string_view, std::string_view> attempts[] = {
        {"X-Good", "yes"}, {"X-Split", "a\r\nInjected: 1"}, {"Bad Name", "x"}, {"", "empty"},
        {"X-Lf", "a\nb"},  {"Content-Length", "1"},         {"X-Colon:", "x"},
    };
    for (const auto& [name, value] : attempts) {
      if (!api->add_header(response, str(name), str(value))) refused += std::string(name) + "|";
    }
    return reply_text(response, api, 200, "refused=" + refused + "\n");
  }
  if (path == "/file") {
    const std::string name = query_value(query, "name");
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
      return reply_text(response, api, 400, "bad name\n");
    }
    int fd = ::open((state->package_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reply_text(response, api, 404, "Not Found\n");
    const std::string status = query_value(query, "status");
    api->set_status(response, status.empty() ? 200 : std::atoi(status.c_str()));
    const std::string etag = query_value(query, "header");
    if (!etag.empty()) api->add_header(response, str("ETag"), str(etag));
    const std::string type = query_value(query, "type");
    if (!type.empty()) api->add_header(response, str("Content-Type"), str(type));
    if (!api->set_body_fd(response, str("application/octet-stream"), fd)) return 0;
    return 1;
  }
  return reply_text(response, api, 404, "Not Found\n");
}

}  // namespace

const tamsel_app app = {
    TAMSEL_ABI_VERSION,
    "Tamsel test backend",
    test_open,
    test_handle,
};
