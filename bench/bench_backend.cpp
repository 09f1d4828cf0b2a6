// The backend the HTTP benchmark serves: the same bytes nginx and Node serve
// beside it.
//   /small  2 KiB from memory (set_body)
//   /big    the package's file big.bin through a descriptor (set_body_fd),
//           so Range requests are answered by the server
// Anything else is 404.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "tamsel/app.hpp"

namespace {

using tamsel::str;
using tamsel::view;

constexpr size_t kSmallSize = 2048;

struct bench_state {
  std::string small_body;
  std::string big_path;
};

// The 2 KiB body: printable bytes in a fixed pattern, so nginx's copy of it
// (written by the bench script) is byte-for-byte the same.
std::string small_body() {
  std::string body(kSmallSize, ' ');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

int bench_open(const tamsel_host* host, void** state, char*, size_t) {
  static bench_state instance;
  instance.small_body = small_body();
  instance.big_path = std::string(view(host->package_dir)) + "/big.bin";
  *state = &instance;
  return 1;
}

int bench_handle(void* raw_state, const tamsel_request* request, tamsel_response* response,
                 const tamsel_response_api* api) {
  const auto& state = *static_cast<const bench_state*>(raw_state);
  const std::string_view path = view(request->path);
  if (path == "/small") {
    api->set_status(response, 200);
    api->set_body(response, str("text/plain"), str(state.small_body));
    return 1;
  }
  if (path == "/big") {
    const int fd = ::open(state.big_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      api->set_status(response, 200);
      return api->set_body_fd(response, str("application/octet-stream"), fd);
    }
  }
  api->set_status(response, 404);
  api->set_body(response, str("text/plain"), str("Not Found\n"));
  return 1;
}

}  // namespace

const tamsel_app app = {
    TAMSEL_ABI_VERSION,
    "Tamsel benchmark backend",
    bench_open,
    bench_handle,
};
