// What the server refuses before any handler runs, and what it makes of the
// request target: each case is sent raw, on a connection of its own, and the
// test backend's request log shows whether the handler ran.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "http_client.h"
#include "test_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using test::HttpServerTest;

// Everything the server sends for `request` (after test::with_host, and
// "{port}" replaced by the port), sent whole and half-closed, until it
// closes the connection; bounded.
struct whole_exchange {
  std::string received;
  bool closed = false;  // the server closed within the bound
  // Reads the three digits at offset 9 of a status line such as "HTTP/1.1 421"; 12 bytes is the
  // shortest text that holds them, so an empty or shorter answer reads as 0.
  int status() const { return received.size() >= 12 ? std::stoi(received.substr(9, 3)) : 0; }
  // Counts every "HTTP/1." anywhere in what came back, bodies included, resuming one byte past
  // each match; the framing test needs exactly 1, so a smuggled second request that got its own
  // reply shows up as 2.
  int replies() const {
    int count = 0;
    for (size_t at = received.find("HTTP/1."); at != std::string::npos;
         at = received.find("HTTP/1.", at + 1)) {
      ++count;
    }
    return count;
  }
};

// Fills in whatever test::with_host replaces first, then turns each "{port}" into the decimal
// port; with port 8080, "Host: x:{port}" becomes "Host: x:8080". The search resumes at the
// inserted digits, which can never hold "{port}" again.
std::string with_port(uint16_t port, std::string raw) {
  raw = test::with_host(port, raw);
  for (size_t at = raw.find("{port}"); at != std::string::npos; at = raw.find("{port}", at)) {
    raw.replace(at, 6, std::to_string(port));
  }
  return raw;
}

// A failed connect returns the empty result, so status() is 0 and closed stays false. The send
// result is not checked: the reply, or its absence, is what the cases judge.
whole_exchange exchange_until_close(uint16_t port, const std::string& raw) {
  whole_exchange result;
  const std::string request = with_port(port, raw);
  int fd = test::connect_loopback(port);
  if (fd < 0) return result;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Nothing more comes: the server closes once it has answered what it read.
  ::shutdown(fd, SHUT_WR);
  // One 5 s bound covers the whole read; the 100 ms poll only lets the loop look at the clock, so
  // a server that never closes leaves closed false after about 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero (an orderly close) and a negative result (such as a reset) both count as the server
    // having closed.
    if (n <= 0) {
      result.closed = true;
      break;
    }
    result.received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

// Each test gets a freshly started server; a port of 0 means start() failed, and the assertion
// stops the test there.
class HttpGuardTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    port_ = start();
    ASSERT_NE(port_, 0);
  }
  // Requests the handler has seen so far.
  size_t handled() const {
    std::ifstream log(dir_ + "/requests.log");
    return static_cast<size_t>(
        std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n'));
  }
  uint16_t port_ = 0;
};

struct guard_case {
  const char* name;
  const char* request;
  int status;
  // Compared with whether the log grew during the case, not with any value the reply carries.
  bool handled;  // whether the handler runs
};

// Who may talk to the server: a browser on a page of another name (DNS
// rebinding) sends that name as Host; a page of another origin sends its
// Origin and Sec-Fetch-Site with an unsafe method.
const guard_case kWhoMayTalk[] = {
    {"own Host", "GET /echo HTTP/1.1\r\nHost: {host}\r\n\r\n", 200, true},
    {"localhost", "GET /echo HTTP/1.1\r\nHost: LocalHost:{port}\r\n\r\n", 200, true},
    {"a rebound name", "GET /echo HTTP/1.1\r\nHost: evil.example:{port}\r\n\r\n", 421, false},
    {"another port", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421, false},
    {"no port", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421, false},
    {"IPv6 loopback", "GET /echo HTTP/1.1\r\nHost: [::1]:{port}\r\n\r\n", 421, false},
    {"empty Host", "GET /echo HTTP/1.1\r\nHost: \r\n\r\n", 421, false},
    {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400, false},
    {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", 200, true},
    {"HTTP/1.0 with a foreign Host", "GET /echo HTTP/1.0\r\nHost: evil.example\r\n\r\n", 421,
     false},
    {"cross-site simple POST",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nOrigin: https://evil.example\r\n"
     "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi",
     403, false},
    {"POST from an opaque origin",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nOrigin: null\r\nContent-Length: 2\r\n\r\nhi", 403,
     false},
    {"POST from another port of loopback",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nOrigin: http://127.0.0.1:1\r\n"
     "Content-Length: 2\r\n\r\nhi",
     403, false},
    {"POST from https on our name",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nOrigin: https://{host}\r\n"
     "Content-Length: 2\r\n\r\nhi",
     403, false},
    {"DELETE marked cross-site",
     "DELETE /echo HTTP/1.1\r\nHost: {host}\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403, false},
    {"PUT marked same-site",
     "PUT /echo HTTP/1.1\r\nHost: {host}\r\nSec-Fetch-Site: same-site\r\n"
     "Content-Length: 2\r\n\r\nhi",
     403, false},
    {"POST from the player",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\n"
     "Sec-Fetch-Site: same-origin\r\nContent-Length: 2\r\n\r\nhi",
     200, true},
    {"POST from the player on localhost",
     "POST /echo HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: http://localhost:{port}\r\n"
     "Content-Length: 2\r\n\r\nhi",
     200, true},
    {"POST without Origin (not a browser)",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\nhi", 200, true},
    {"a link followed from another site",
     "GET /echo HTTP/1.1\r\nHost: {host}\r\nSec-Fetch-Site: cross-site\r\n"
     "Sec-Fetch-Mode: navigate\r\n\r\n",
     200, true},
    {"a preflight from another site",
     "OPTIONS /echo HTTP/1.1\r\nHost: {host}\r\nOrigin: https://evil.example\r\n"
     "Sec-Fetch-Site: cross-site\r\n\r\n",
     200, true},
};

// Framing a reader could take two ways: refused, and nothing after it read
// as a request of its own.
const guard_case kFraming[] = {
    {"two Content-Length",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\n"
     "helloGET /echo HTTP/1.1\r\nHost: {host}\r\n\r\n",
     400, false},
    {"whitespace before a colon",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding : chunked\r\n"
     "Content-Length: 2\r\n\r\nhi",
     400, false},
    {"a tab before a colon", "GET /echo HTTP/1.1\r\nHost: {host}\r\nX-A\t: v\r\n\r\n", 400, false},
    {"obs-fold", "GET /echo HTTP/1.1\r\nHost: {host}\r\nX-A: one\r\n two\r\nX-B: b\r\n\r\n", 400,
     false},
    {"obs-fold on the last field",
     "GET /echo HTTP/1.1\r\nHost: {host}\r\nX-A: one\r\n\ttwo\r\n\r\n", 400, false},
    {"obs-fold on Host", "GET /echo HTTP/1.1\r\nHost: {host}\r\n x\r\n\r\n", 400, false},
    {"a bare CR in a field", "GET /echo HTTP/1.1\r\nHost: {host}\r\nX-A: one\rX-B: two\r\n\r\n",
     400, false},
    {"two Host fields", "GET /echo HTTP/1.1\r\nHost: {host}\r\nHost: evil.example\r\n\r\n", 400,
     false},
    {"Content-Length with Transfer-Encoding",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n"
     "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     400, false},
    {"a transfer coding other than chunked",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip\r\n\r\nhi", 501, false},
    {"chunked after another coding",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
     "2\r\nhi\r\n0\r\n\r\n",
     501, false},
    {"chunked alone",
     "POST /echo HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
     "\r\n2\r\nhi\r\n0\r\n\r\n",
     200, true},
    {"lines ended by LF alone", "GET /echo HTTP/1.1\nHost: {host}\nConnection: close\n\n", 200,
     true},
};

// Every case, whether refused or passed to the handler, must also carry X-Content-Type-Options:
// nosniff.
TEST_F(HttpGuardTest, RefusesRequestsFromOtherSitesBeforeTheHandler) {
  for (const guard_case& c : kWhoMayTalk) {
    SCOPED_TRACE(c.name);
    const size_t before = handled();
    // "Connection: close" goes in right after the first CRLF, the end of the request line, so
    // http_exchange sees each reply end with the connection. Two copies of the request are built:
    // one only to find that position, the other to insert into.
    const test::http_reply reply = test::http_exchange(
        port_,
        with_port(port_, std::string(c.request).insert(std::string(c.request).find("\r\n") + 2,
                                                       "Connection: close\r\n")));
    EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
    EXPECT_EQ(handled() > before, c.handled);
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  }
}

// Unlike the cases above, these are sent without Connection: close through exchange_until_close.
// The server must answer once and then close by itself, so bytes after a refused head are never
// taken as a request of their own.
TEST_F(HttpGuardTest, RefusesAmbiguousFramingAndCloses) {
  for (const guard_case& c : kFraming) {
    SCOPED_TRACE(c.name);
    const size_t before = handled();
    const whole_exchange got = exchange_until_close(port_, c.request);
    EXPECT_EQ(got.status(), c.status) << got.received.substr(0, 300);
    EXPECT_EQ(got.replies(), 1) << got.received;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(handled() > before, c.handled);
  }
}

// The std::string literals keep the bytes after each NUL, which a plain C string would drop; the
// four shapes put the NUL mid-value, on the last field, doubled, and as the whole value. Each must
// get a 400 with the log unchanged.
TEST_F(HttpGuardTest, RefusesANulInAFieldValue) {
  // libmicrohttpd ends a value at a NUL; the rest must not vanish unseen.
  using namespace std::string_literals;
  for (const std::string& fields :
       {"X-A: on\0e\r\nX-B: b\r\n"s, "X-A: on\0e\r\n"s, "X-A: on\0\0e\r\n"s, "X-A: \0\r\n"s}) {
    const size_t before = handled();
    const whole_exchange got =
        exchange_until_close(port_, "GET /echo HTTP/1.1\r\nHost: {host}\r\n" + fields + "\r\n");
    EXPECT_EQ(got.status(), 400) << got.received.substr(0, 300);
    EXPECT_EQ(handled(), before);
  }
}

// path and raw_path are checked only for 200 cases; the others leave them empty.
struct target_case {
  const char* target;
  int status;
  const char* path;      // as the handler sees it, for 200
  const char* raw_path;  // ditto
};

// Percent escapes are decoded in path but kept in raw_path, as with %20 and %2F in the first case.
// Dot segments, including encoded %2e forms, are resolved and any climb above the root is refused
// with 400. Encoded NUL, CR and LF get 400 as well. Absolute-form targets are taken only for http
// and the server's own name, in any case, and the query never reaches either path.
const target_case kTargets[] = {
    {"/echo%20me/a%2Fb?q=%2F", 200, "/echo me/a/b", "/echo%20me/a%2Fb"},
    {"/x/../echo", 200, "/echo", "/echo"},
    {"/x/%2e%2E/echo/./y/", 200, "/echo/y/", "/echo/y/"},
    {"/echo/a/..", 200, "/echo/", "/echo/"},
    {"/echo/a/.", 200, "/echo/a/", "/echo/a/"},
    {"/echo//a", 200, "/echo//a", "/echo//a"},
    {"/echo/.a/..b", 200, "/echo/.a/..b", "/echo/.a/..b"},
    {"/%2e%2e/%2e%2e/etc/passwd", 400, "", ""},
    {"/../echo", 400, "", ""},
    {"/echo/../../x", 400, "", ""},
    {"/echo/..%2F..%2Fetc", 400, "", ""},
    {"/echo/%2E%2E%2fx", 400, "", ""},
    {"/echo%00", 400, "", ""},
    {"/echo%0d%0aGET%20/forged", 400, "", ""},
    {"/echo%0a", 400, "", ""},
    {"http://{host}/echo/a?q=1", 200, "/echo/a", "/echo/a"},
    {"HTTP://LOCALHOST:{port}/echo", 200, "/echo", "/echo"},
    {"http://evil.example:{port}/echo", 421, "", ""},
    {"https://{host}/echo", 421, "", ""},
    {"http://user@{host}/echo", 421, "", ""},
    {"*", 400, "", ""},
    {"echo", 400, "", ""},
};

TEST_F(HttpGuardTest, NormalisesAndDecodesThePath) {
  for (const target_case& c : kTargets) {
    SCOPED_TRACE(c.target);
    const size_t before = handled();
    const test::http_reply reply = test::http_exchange(
        port_, with_port(port_, std::string("GET ") + c.target +
                                    " HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
    EXPECT_EQ(handled() > before, c.status == 200);
    if (c.status != 200) continue;
    // The leading "\n" keeps "path=" from matching inside the "raw_path=" line, so each check
    // finds its own line of the echo body.
    EXPECT_NE(reply.body.find(std::string("\npath=") + c.path + "\n"), std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find(std::string("\nraw_path=") + c.raw_path + "\n"), std::string::npos)
        << reply.body;
  }
}

TEST_F(HttpGuardTest, TakesTheAsteriskForOptionsOnly) {
  const test::http_reply reply =
      test::http_exchange(port_, "OPTIONS * HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n");
  // The log line shows the handler did receive the OPTIONS method with the target "*", unlike the
  // GET with "*" in the table above, which got 400 and never reached it.
  EXPECT_EQ(reply.status, 404) << reply.raw;  // the test backend has no route "*"
  std::ifstream log(dir_ + "/requests.log");
  const std::string seen((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "OPTIONS *\n");
}

TEST_F(HttpGuardTest, ARequestTooLargeForItsReplyGets431BeforeTheHandler) {
  // The request head and the reply head share the connection's 32 KiB. A
  // POST with a 32.1 KB field once ran the handler and then lost the reply.
  const size_t before = handled();
  // A single field of 32100 bytes: the request head alone stays under 32 KiB, but the head
  // together with the reply head would not fit. It must get a 431 while the log stays unchanged.
  const whole_exchange big = exchange_until_close(
      port_, "POST /echo HTTP/1.1\r\nHost: {host}\r\nX-Big: " + std::string(32100, 'a') +
                 "\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(big.status(), 431) << big.received.substr(0, 200);
  EXPECT_EQ(handled(), before);

  // Near the limit, with one field or many: whenever the handler runs its
  // reply arrives; else the client gets 431 (or, past what libmicrohttpd
  // itself can hold, its own refusal or a close).
  for (int fields : {1, 40}) {
    // Sweeps the total value size from 26000 to 32999 in steps of 61, so the sizes land on many
    // offsets around the limit. With 40 fields each value is size / 40 bytes, e.g. 26000 / 40 =
    // 650, so names and CRLFs add more than with one field.
    for (size_t size = 26000; size < 33000; size += 61) {
      std::string head;
      for (int i = 0; i < fields; ++i) {
        head += "X-B" + std::to_string(i) + ": " + std::string(size / fields, 'a') + "\r\n";
      }
      const size_t handled_before = handled();
      const whole_exchange got = exchange_until_close(
          port_, "POST /echo HTTP/1.1\r\nHost: {host}\r\n" + head + "Content-Length: 2\r\n\r\nhi");
      const bool ran = handled() > handled_before;
      SCOPED_TRACE(std::to_string(fields) + " fields, " + std::to_string(size) + " bytes");
      if (ran) {
        EXPECT_EQ(got.status(), 200) << got.received.substr(0, 200);
      } else {
        // A status of 0 means nothing arrived before the close or the 5 s bound, which the comment
        // above allows once libmicrohttpd itself cannot hold the head.
        EXPECT_TRUE(got.status() == 431 || got.status() == 0) << got.received.substr(0, 200);
      }
    }
  }
  // After the whole sweep the server must still answer a plain GET.
  EXPECT_EQ(test::http_get(port_, "/").status, 200);
}

TEST_F(HttpGuardTest, SendsExactlyOneContentTypeAndNosniff) {
  struct typed_case {
    const char* target;
    const char* content_type;
    int nosniff_fields;
  };
  // A 10-byte file: for /file, the handler's "type" must not replace application/octet-stream,
  // even when the handler picks another status.
  root_.write_file("server/track.bin", "0123456789");
  const typed_case cases[] = {
      // The body's own type wins over a Content-Type the handler added.
      {"/typed?header=text/x-header&body=text/x-body", "text/x-body", 1},
      // With none given with the body, the handler's header is the type.
      {"/typed?header=text/x-header", "text/x-header", 1},
      {"/typed?body=text/x-body&own-nosniff=1", "text/x-body", 1},
      {"/file?name=track.bin&type=text/x-header", "application/octet-stream", 1},
      {"/file?name=track.bin&type=text/x-header&status=404", "application/octet-stream", 1},
  };
  for (const typed_case& c : cases) {
    SCOPED_TRACE(c.target);
    const test::http_reply reply = test::http_get(port_, c.target);
    ASSERT_GE(reply.status, 200) << reply.raw;
    // The head keeps the CRLF that ends the last field, so every field line, the last included, is
    // followed by a CRLF the loop below can find.
    const std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n") + 2);
    size_t types = 0, nosniffs = 0;
    // The scan starts at the first CRLF, so the status line is skipped; at the final CRLF the line
    // read is empty and counts as neither name. Names are lowered byte by byte through unsigned
    // char, so "Content-Type" and "content-type" count alike.
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
      const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      std::string name = line.substr(0, line.find(':'));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      types += name == "content-type";
      nosniffs += name == "x-content-type-options";
    }
    EXPECT_EQ(types, 1u) << head;
    EXPECT_EQ(reply.header("content-type"), c.content_type);
    EXPECT_EQ(nosniffs, static_cast<size_t>(c.nosniff_fields)) << head;
  }
}

// Replays every refused and accepted case from the tables, this time without Connection: close,
// then fields of 32100, 32400 and 40000 bytes, a Cookie of 20000 semicolons and a query of 8000
// ampersands. None of it may write anything to standard error.
TEST_F(HttpGuardTest, HostileRequestsLeaveStandardErrorEmpty) {
  testing::internal::CaptureStderr();
  // Each exchange ends on the server's close or the 5 s bound; its result is not checked here,
  // only what lands on standard error.
  for (const guard_case& c : kWhoMayTalk) exchange_until_close(port_, c.request);
  for (const guard_case& c : kFraming) exchange_until_close(port_, c.request);
  for (const target_case& c : kTargets) {
    exchange_until_close(port_,
                         std::string("GET ") + c.target + " HTTP/1.1\r\nHost: {host}\r\n\r\n");
  }
  for (size_t size : {32100u, 32400u, 40000u}) {
    exchange_until_close(
        port_, "GET / HTTP/1.1\r\nHost: {host}\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n");
  }
  exchange_until_close(
      port_, "GET / HTTP/1.1\r\nHost: {host}\r\nCookie: " + std::string(20000, ';') + "\r\n\r\n");
  exchange_until_close(port_,
                       "GET /?" + std::string(8000, '&') + " HTTP/1.1\r\nHost: {host}\r\n\r\n");
  // Reading the capture also ends it, so nothing written to standard error after this line is
  // checked.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tamsel
