// The HTTP server in-process, serving the test backend on a free loopback
// port: how it hands requests to a handler and what it makes of bad handlers.
#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "http_client.h"
#include "test_server.h"

namespace tamsel {
namespace {

using test::HttpServerTest;

// The echo reply has one "name=value" line per field. The path must be decoded, %2F included,
// while raw_path, the query (with its invalid "%zz") and the body arrive exactly as sent.
TEST_F(HttpServerTest, HandsTheRequestToTheHandlerAsSent) {
  const uint16_t port = start();
  // Any path under /echo is echoed: the handler must see this one decoded,
  // %2F included, and the raw path as sent.
  test::http_reply reply = test::http_exchange(
      port,
      "POST /echo%20me/a%2Fb?q=a%20b&x=%zz HTTP/1.1\r\nHost: {host}\r\nX-Custom: v1\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_NE(reply.body.find("method=POST\n"), std::string::npos) << reply.body;
  // The leading newline anchors the key, so the match cannot come from within the "raw_path="
  // line.
  EXPECT_NE(reply.body.find("\npath=/echo me/a/b\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("\nraw_path=/echo%20me/a%2Fb\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("query=q=a%20b&x=%zz\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("header=X-Custom: v1\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("peer=127.0.0.1:"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("body=hello"), std::string::npos) << reply.body;
}

TEST_F(HttpServerTest, DecodesThePath) {
  const uint16_t port = start();
  // Decoded before routing: /%65cho is the route /echo.
  test::http_reply reply = test::http_get(port, "/%65cho?x=1");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  // The handler receives the same decoded path that routing used.
  EXPECT_NE(reply.body.find("path=/echo\n"), std::string::npos) << reply.body;
}

TEST_F(HttpServerTest, BadHandlersGet500AndTheServerServesOn) {
  const uint16_t port = start();
  // Each bad handler must yield 500, and a plain GET right after must still get 200, so no failure
  // takes the server down.
  for (const char* target : {"/throw", "/zero", "/nothing", "/bad-status", "/status?code=102"}) {
    test::http_reply reply = test::http_get(port, target);
    EXPECT_EQ(reply.status, 500) << target << ": " << reply.raw;
    EXPECT_EQ(test::http_get(port, "/").status, 200) << "after " << target;
  }
}

TEST_F(HttpServerTest, RefusesHeadersThatCouldSplitTheResponse) {
  const uint16_t port = start();
  test::http_reply reply = test::http_get(port, "/headers");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  // Compared exactly, the order of the refused names included. x-good must still arrive and no
  // "injected" header may appear, so no refused value leaks into the response head.
  EXPECT_EQ(reply.body, "refused=X-Split|Bad Name||X-Lf|Content-Length|X-Colon:|\n");
  EXPECT_EQ(reply.header("x-good"), "yes");
  EXPECT_EQ(reply.header("injected"), "");
}

// With a 1024-byte limit, 4096 bytes are refused both when announced and when sent as one chunk of
// hex size 1000 (4096 bytes). Exactly 1024 bytes fit, so the limit is inclusive.
TEST_F(HttpServerTest, RefusesOversizedBodiesWith413) {
  config_.max_body_bytes = 1024;
  const uint16_t port = start();
  const std::string big(4096, 'x');
  test::http_reply announced = test::http_exchange(
      port,
      "POST /echo HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\nContent-Length: 4096\r\n\r\n" +
          big);
  EXPECT_EQ(announced.status, 413) << announced.raw;
  test::http_reply chunked = test::http_exchange(
      port,
      "POST /echo HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
      "\r\n1000\r\n" +
          big + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413) << chunked.raw;
  test::http_reply fits = test::http_exchange(
      port,
      "POST /echo HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n" +
          std::string(1024, 'y'));
  EXPECT_EQ(fits.status, 200) << fits.raw;
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  const uint16_t port = start();
  int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string request = test::with_host(port, "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n");
  const std::string two = request + request;
  // Both requests go out in a single send, so the server must parse the second from bytes left
  // over after the first.
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  std::string pending;
  for (int i = 0; i < 2; ++i) {
    // pending carries bytes read past one reply into the next read_reply call, where the second
    // reply may already sit.
    test::http_reply reply = test::read_reply(fd, false, std::chrono::seconds(5), &pending);
    EXPECT_EQ(reply.status, 200) << i << ": " << reply.raw;
  }
  ::close(fd);
}

TEST_F(HttpServerTest, ReportsATakenPortWithAddressAndReason) {
  const uint16_t port = start();
  // A copy of the running config on the same port: the start must fail, returning nullptr and an
  // error naming the address and the system's reason.
  http_server_config second = config_;
  second.port = port;
  std::string err;
  EXPECT_EQ(http_server_start(second, &err), nullptr);
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

TEST_F(HttpServerTest, ABlockedHandlerDelaysNoOtherConnection) {
  // Keep-alive connections opened before the slow request: whichever server
  // thread holds them, none may wait for the blocked handler.
  const uint16_t port = start();
  constexpr int kConnections = 8;
  std::vector<int> fds;
  // One leftover buffer per socket, since bytes read past a reply belong to that connection only.
  std::vector<std::string> pending(kConnections);
  const std::string request = test::with_host(port, "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n");
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(test::connect_loopback(port));
    ASSERT_GE(fds.back(), 0);
    ASSERT_GT(::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL), 0);
    // Each connection first completes one request, so all are established keep-alive connections
    // before the slow one starts.
    ASSERT_EQ(test::read_reply(fds[i], false, std::chrono::seconds(5), &pending[i]).status, 200);
  }
  const std::string slow =
      test::with_host(port, "GET /slow?ms=3000 HTTP/1.1\r\nHost: {host}\r\n\r\n");
  ASSERT_GT(::send(fds[0], slow.data(), slow.size(), MSG_NOSIGNAL), 0);
  // Gives the server time to enter the 3000 ms handler before the timed rounds begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto start_time = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i < kConnections; ++i) {
      ASSERT_GT(::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL), 0);
      EXPECT_EQ(test::read_reply(fds[i], false, std::chrono::seconds(5), &pending[i]).status, 200)
          << "connection " << i;
    }
  }
  // A fresh connection too.
  EXPECT_EQ(test::http_get(port, "/").status, 200);
  // 3 rounds of 7 requests, plus one fresh connection, must finish within 1500 ms, half the
  // handler's 3000 ms, so none can have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(1500));
  // The blocked connection still gets its own 200 once the handler returns.
  EXPECT_EQ(test::read_reply(fds[0], false, std::chrono::seconds(10), &pending[0]).status, 200);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace tamsel
