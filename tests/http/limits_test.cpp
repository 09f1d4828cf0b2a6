// The server's limits against hostile and broken clients: each gets a clear
// status (or, for an idle socket, a plain close), and the server serves on.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "http_client.h"
#include "test_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::HttpServerTest;
using clock = std::chrono::steady_clock;

bool send_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Waits, bounded, for the peer to close; true when it did.
bool closed_within(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  const auto deadline = clock::now() + limit;
  char buffer[4096];
  while (clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    if (got != nullptr) got->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

TEST_F(HttpServerTest, MalformedRequestsGetAClearStatus) {
  const uint16_t port = start();
  std::string many_headers;
  for (int i = 0; i < 5000; ++i) many_headers += "X-A: b\r\n";
  struct malformed {
    const char* name;
    std::string request;
    int status;  // 0: closed at once without a reply (not a request line at all)
  };
  const malformed cases[] = {
      {"not a request line", "GARBAGE\r\n\r\n", 0},
      {"doubled spaces in the request line", "GET  /  HTTP/1.1\r\nHost: {host}\r\n\r\n", 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\nHost: {host}\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\nHost: {host}\r\nNoColon\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/9.9\r\nHost: {host}\r\nConnection: close\r\n\r\n", 505},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 12x\r\n\r\n",
       400},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: {host}\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"too many headers", "GET / HTTP/1.1\r\nHost: {host}\r\n" + many_headers + "\r\n", 431},
      {"request line too long",
       "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: {host}\r\n\r\n", 414},
  };
  for (const malformed& c : cases) {
    const auto start_time = clock::now();
    test::http_reply reply = test::http_exchange(port, c.request, false, 5s);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.raw.substr(0, 200);
    EXPECT_LT(clock::now() - start_time, 2s) << c.name << ": no hang";
    EXPECT_EQ(test::http_get(port, "/").status, 200) << "after " << c.name;
  }
}

class HttpTimeoutTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    config_.request_timeout_ms = 400;
    config_.connection_timeout_seconds = 1;
    port_ = start();
    ASSERT_NE(port_, 0);
  }
  uint16_t port_ = 0;
};

TEST_F(HttpTimeoutTest, ATricklingRequestGets408WhileOthersAreServed) {
  int fd = test::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, test::with_host(port_, "GET / HTTP/1.1\r\nHost: {host}\r\n")));
  // One header line every 100 ms: never idle long enough for an idle timeout.
  const auto start_time = clock::now();
  std::string got;
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    send_all(fd, "X-Slow: " + std::to_string(i) + "\r\n");
    closed = closed_within(fd, 100ms, &got);
    EXPECT_EQ(test::http_get(port_, "/").status, 200);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(clock::now() - start_time, 2s);
  EXPECT_EQ(got.substr(0, 29), "HTTP/1.1 408 Request Timeout\r") << got;
  ::close(fd);
}

TEST_F(HttpTimeoutTest, IdleConnectionsAreClosedWithoutAReply) {
  int fresh = test::connect_loopback(port_);
  int used = test::connect_loopback(port_);
  ASSERT_GE(fresh, 0);
  ASSERT_GE(used, 0);
  ASSERT_TRUE(send_all(used, test::with_host(port_, "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n")));
  ASSERT_EQ(test::read_reply(used, false, 5s).status, 200);
  std::string fresh_got, used_got;
  EXPECT_TRUE(closed_within(fresh, 2s, &fresh_got));
  EXPECT_TRUE(closed_within(used, 2s, &used_got));
  EXPECT_EQ(fresh_got, "");
  EXPECT_EQ(used_got, "");
  ::close(fresh);
  ::close(used);
}

TEST_F(HttpTimeoutTest, AHandlerMayTakeLongerThanTheRequestTimeout) {
  test::http_reply reply = test::http_get(port_, "/slow?ms=900");
  EXPECT_EQ(reply.status, 200) << reply.raw;
}

// Whether this process holds a descriptor open on `path`.
bool holds_open(const std::string& path) {
  bool found = false;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  ::closedir(dir);
  return found;
}

TEST_F(HttpTimeoutTest, AClientThatStopsReadingIsCutOff) {
  const std::string large = dir_ + "/large.bin";
  root_.write_file("server/large.bin", std::string(32 << 20, 'x'));
  int fd = test::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(
      fd, test::with_host(port_, "GET /file?name=large.bin HTTP/1.1\r\nHost: {host}\r\n\r\n")));
  // The server sends until the socket's buffers are full, then waits for us.
  const auto start_time = clock::now();
  ASSERT_TRUE(test::eventually([&] { return holds_open(large); }, 2s));
  // Reading nothing, the connection is idle: after the 1 s idle timeout the
  // server ends it and lets go of the file.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(start_time + 4s - clock::now());
  EXPECT_TRUE(test::eventually([&] { return !holds_open(large); }, left, 50ms));
  EXPECT_EQ(test::http_get(port_, "/").status, 200);
  ::close(fd);
}

// Sends a request whose handler takes `ms` milliseconds; the connection is
// busy with it until the reply is read.
int busy_connection(uint16_t port, int ms) {
  const int fd = test::connect_loopback(port);
  send_all(fd, test::with_host(port, "GET /slow?ms=" + std::to_string(ms) +
                                         " HTTP/1.1\r\nHost: {host}\r\n\r\n"));
  return fd;
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapGet503WhenAllAreBusy) {
  config_.connection_limit = 4;
  const uint16_t port = start();
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(busy_connection(port, 1500));
  ASSERT_TRUE(root_.wait_for_request("GET /slow", 10s, 4));
  test::http_reply refused = test::http_get(port, "/");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.header("connection"), "close");

  // Each busy one is answered; once idle again, its place is given to a
  // newcomer.
  for (int fd : busy) EXPECT_EQ(test::read_reply(fd, false, 10s).status, 200);
  EXPECT_EQ(test::http_get(port, "/").status, 200);
  for (int fd : busy) ::close(fd);
}

TEST_F(HttpServerTest, IdleConnectionsMakeRoomOldestFirst) {
  // Connections that have sent nothing, or only part of a request head, fill
  // the cap many times over; a fresh GET is still served, and so is the one
  // busy connection, while the oldest idle ones are closed.
  config_.connection_limit = 8;
  const uint16_t port = start();
  const int busy = busy_connection(port, 1000);
  ASSERT_TRUE(root_.wait_for_request("GET /slow", 10s, 1));
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(test::connect_loopback(port));
    ASSERT_GE(idle.back(), 0);
    // A third of them send part of a request head.
    if (i % 3 == 0) {
      ASSERT_TRUE(
          send_all(idle.back(), test::with_host(port, "GET / HTTP/1.1\r\nHost: {host}\r\n")));
    }
  }
  for (int i = 0; i < 3; ++i) {
    test::http_reply reply = test::http_get(port, "/", "", 5s);
    EXPECT_EQ(reply.status, 200) << reply.raw;
  }
  EXPECT_EQ(test::read_reply(busy, false, 10s).status, 200);
  // The first idle connections were closed without a reply, to make room.
  for (int i = 0; i < 8; ++i) {
    std::string got;
    EXPECT_TRUE(closed_within(idle[i], 5s, &got)) << i;
    EXPECT_EQ(got, "") << i;
  }
  for (int fd : idle) ::close(fd);
  ::close(busy);
}

std::string chunked_post(size_t bytes) {
  std::string request =
      "POST /echo HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t left = bytes; left > 0;) {
    const size_t piece = std::min<size_t>(left, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece);
    request += size + std::string(piece, 'c') + "\r\n";
    left -= piece;
  }
  return request + "0\r\n\r\n";
}

// An upload that stalls after `sent` bytes of its `length`, once the server
// has taken its head in: it asks for "100 Continue", which the server sends
// only once it has taken the body's room from the budget. (A request served
// on another connection proves nothing: each connection has its thread.)
int upload_taken_in(uint16_t port, size_t length, size_t sent) {
  const int fd = test::connect_loopback(port);
  send_all(fd,
           test::with_host(port, "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: " +
                                     std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n"));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue", 0), 0u) << got;
  send_all(fd, std::string(sent, 'b'));
  return fd;
}

TEST_F(HttpServerTest, RequestBodiesShareOneBudget) {
  // 100 KiB for all bodies at once, 64 KiB for one: two stalled uploads of
  // 40 KiB each leave 20 KiB for the rest.
  config_.max_body_bytes = 64 << 10;
  config_.body_budget_bytes = 100 << 10;
  const uint16_t port = start();
  const int stalled_a = upload_taken_in(port, 40 << 10, 1000);
  const int stalled_b = upload_taken_in(port, 40 << 10, 1000);

  struct body_case {
    const char* name;
    std::string request;
    int status;
  };
  const body_case cases[] = {
      {"announced beyond what is left",
       "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: " + std::to_string(30 << 10) +
           "\r\n\r\n",
       503},
      {"announced within what is left",
       "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: " + std::to_string(10 << 10) +
           "\r\nConnection: close" + "\r\n\r\n" + std::string(10 << 10, 'a'),
       200},
      {"chunked beyond what is left", chunked_post(30 << 10), 503},
      {"chunked within what is left", chunked_post(10 << 10), 200},
      {"over the limit of one body",
       "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: " + std::to_string(70 << 10) +
           "\r\n\r\n",
       413},
  };
  for (const body_case& c : cases) {
    test::http_reply reply = test::http_exchange(port, c.request, false, 5s);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.raw.substr(0, 200);
    if (c.status == 503) {
      EXPECT_EQ(reply.header("retry-after"), "1") << c.name;
    }
  }

  // A stalled upload that ends gives its part back.
  ::close(stalled_a);
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(30 << 10) + "\r\n\r\n" + std::string(30 << 10, 'a');
  int status = 0;
  for (auto deadline = clock::now() + 5s; status != 200 && clock::now() < deadline;) {
    status = test::http_exchange(port, request, false, 5s).status;
  }
  EXPECT_EQ(status, 200);
  ::close(stalled_b);
}

TEST_F(HttpServerTest, ClosedConnectionsFreeTheirPlaceAtOnce) {
  // One client after another, each closing its connection: however fast they
  // come, none may find the places still taken by those that left.
  config_.connection_limit = 2;
  const uint16_t port = start();
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    if (test::http_get(port, "/", "", 5s).status != 200) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

TEST_F(HttpServerTest, ServesAgainAfterReachingTheHardLimit) {
  // So many connections that libmicrohttpd stops accepting (the cap plus its
  // margin, 2 + 16 here); once they are gone it must accept again by itself.
  config_.connection_limit = 2;
  const uint16_t port = start();
  std::vector<int> held;
  for (int i = 0; i < 24; ++i) held.push_back(test::connect_loopback(port));
  std::this_thread::sleep_for(200ms);
  for (int fd : held) ::close(fd);
  std::this_thread::sleep_for(200ms);
  const auto start_time = clock::now();
  EXPECT_EQ(test::http_get(port, "/", "", 5s).status, 200);
  EXPECT_LT(clock::now() - start_time, 1s);
}

}  // namespace
}  // namespace tamsel
