// Raw bytes as HTTP requests through the real server: libmicrohttpd's parser,
// the server's callbacks, limits and file replies, the response API and a
// backend. The server runs once, on a free loopback port; each input is
// written on a fresh connection, which is then half-closed, and the reply is
// read until the server closes. A reply must look like HTTP, and the server
// must close within a bound. The server answers only its own Host, on a port
// known at run time: each "{host}" in an input is sent as "127.0.0.1:PORT",
// so the seeds reach the handlers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_backend.h"
#include "http/server.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct fixture {
  std::string dir;
  tamsel_host host{};
  uint16_t port = 0;
};

void remove_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(std::getenv("TAMSEL_FUZZ_DIR"), ignored);
}

// The package directory with its file, and the server; made once, left
// running until the process ends.
const fixture& server() {
  static const fixture* f = [] {
    auto* f = new fixture;
    char pattern[] = "/tmp/tamsel-fuzz-http-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    f->dir = pattern;
    ::setenv("TAMSEL_FUZZ_DIR", pattern, 1);
    std::atexit(remove_dir);
    std::string data(4096, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    std::ofstream(f->dir + "/track.bin", std::ios::binary) << data;

    f->host.struct_size = sizeof f->host;
    f->host.package_dir = tamsel_str{f->dir.data(), f->dir.size()};
    void* state = nullptr;
    char reason[256] = "";
    if (!tamsel::fuzz::fuzz_app.open(&f->host, &state, reason, sizeof reason)) std::abort();

    tamsel::http_server_config config;
    config.app = &tamsel::fuzz::fuzz_app;
    config.app_state = state;
    config.connection_limit = 32;
    config.request_timeout_ms = 1000;
    config.connection_timeout_seconds = 1;
    config.connection_memory_bytes = 16 << 10;
    config.max_body_bytes = 64 << 10;
    std::string err;
    tamsel::http_server* server = tamsel::http_server_start(config, &err);
    if (server == nullptr) {
      std::fprintf(stderr, "fuzz_http: %s\n", err.c_str());
      std::abort();
    }
    f->port = tamsel::http_server_port(server);
    return f;
  }();
  return *f;
}

// Waits for `events` on `fd` until `deadline`: poll's result, never EINTR.
// libFuzzer's timer for -timeout is SIGALRM, and an alarm that lands in
// poll must not read as a server that went silent: that was the "stall under
// load", a connection the server had long answered and closed.
int wait_for(int fd, short events, clock_type::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// The input with each "{host}" replaced by the server's own host and port.
std::string with_host(const uint8_t* data, size_t size, uint16_t port) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (size_t at = input.find("{host}"); at != std::string::npos; at = input.find("{host}", at)) {
    input.replace(at, 6, host);
    at += host.size();
  }
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
  const fixture& f = server();
  const std::string input = with_host(raw, raw_size, f.port);
  const char* data = input.data();
  const size_t size = input.size();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Each connection ends in TIME_WAIT on this side (it half-closes first); at
  // thousands a second those would use up the client ports of one address
  // within a minute. Loopback answers all of 127.0.0.0/8: rotate the source.
  static uint32_t source = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u | (1 + source++ % 0xfffe));
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(f.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server's own timeouts are one second; ten times that, on a machine
  // however busy, means it hangs.
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  int error = 0;
  socklen_t error_size = sizeof error;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      (errno != EINPROGRESS || wait_for(fd, POLLOUT, deadline) <= 0 ||
       ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0 || error != 0)) {
    ::close(fd);
    return 0;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Write the input; the server may answer and close before it has all.
  std::string reply;
  char buffer[65536];
  size_t sent = 0;
  bool closed = false;
  while (sent < size && !closed && clock_type::now() < deadline) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    // Full: drain what the server says meanwhile, so neither side blocks.
    wait_for(fd, POLLIN | POLLOUT, deadline);
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r > 0) reply.append(buffer, static_cast<size_t>(r));
    if (r == 0) closed = true;
  }
  ::shutdown(fd, SHUT_WR);
  while (!closed) {
    const int ready = wait_for(fd, POLLIN, deadline);
    if (ready == 0) {
      std::fprintf(stderr, "fuzz_http: the server kept the connection open for 10 s\n");
      std::abort();
    }
    if (ready < 0) {
      std::fprintf(stderr, "fuzz_http: poll failed: %s\n", std::strerror(errno));
      std::abort();
    }
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) break;
    if (reply.size() < (1u << 20)) reply.append(buffer, static_cast<size_t>(r));
  }
  ::close(fd);
  if (!reply.empty() && reply.compare(0, 7, "HTTP/1.") != 0) {
    std::fprintf(stderr, "fuzz_http: a reply that is not HTTP: %.80s\n", reply.c_str());
    std::abort();
  }
  return 0;
}
