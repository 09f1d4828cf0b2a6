// File bodies through the real server: a handler hands over a descriptor and
// the server answers Range, HEAD and conditional requests for it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "http/range.h"
#include "http_client.h"
#include "proc_stat.h"
#include "test_server.h"

namespace tamsel {
namespace {

using test::HttpServerTest;

constexpr size_t kFileSize = 1000;

// 1000 bytes that differ from their neighbours, so a wrong offset shows.
std::string file_contents() {
  std::string data(kFileSize, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('!' + (i * 7) % 90);
  return data;
}

// How many descriptors this process holds open on `file`, or on the files
// served from the directory `file` (the test backend's own request log aside).
size_t open_under(const std::string& file) {
  size_t count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    if ((path == file || path.rfind(file + "/", 0) == 0) && path != file + "/requests.log") {
      ++count;
    }
  }
  ::closedir(fds);
  return count;
}

// Waits, bounded, until no descriptor is open on `file`; a connection's
// thread may still be taking up its request when the count first reads
// zero, so zero must hold twice, a little apart.
bool none_open_within(const std::string& file, std::chrono::seconds limit) {
  int zero_reads = 0;
  test::eventually(
      [&] {
        zero_reads = open_under(file) == 0 ? zero_reads + 1 : 0;
        return zero_reads >= 2;
      },
      limit, std::chrono::milliseconds(100));
  return open_under(file) == 0;
}

// Reads from `fd` until the peer closes: everything read, or nullopt when it
// was still open at the deadline.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit,
                                             std::string got = "") {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(1 << 16);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<size_t>(n));
  }
  return std::nullopt;
}

// The process's CPU time so far (all threads).
std::chrono::milliseconds cpu_time() {
  const std::optional<test::proc_stat> own = test::read_own_proc_stat();
  return own ? own->cpu_time() : std::chrono::milliseconds(0);
}

class HttpFileTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    root_.write_file("server/track.bin", file_contents());
    port_ = start();
    ASSERT_NE(port_, 0);
    test::http_reply plain = test::http_get(port_, "/file?name=track.bin");
    ASSERT_EQ(plain.status, 200) << plain.raw;
    etag_ = plain.header("etag");
    last_modified_ = plain.header("last-modified");
  }

  // Replaces {etag}, {date} (the Last-Modified) and {older} (a day before it).
  std::string fill(std::string text) const {
    struct stat st {};
    ::stat((dir_ + "/track.bin").c_str(), &st);
    const std::pair<std::string, std::string> values[] = {
        {"{etag}", etag_},
        {"{date}", last_modified_},
        {"{older}", format_http_date(st.st_mtim.tv_sec - 86400)},
    };
    for (const auto& [key, value] : values) {
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }

  uint16_t port_ = 0;
  std::string etag_;
  std::string last_modified_;
};

TEST_F(HttpFileTest, TheWholeFileCarriesValidators) {
  test::http_reply reply = test::http_get(port_, "/file?name=track.bin");
  EXPECT_EQ(reply.body, file_contents());
  EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
  EXPECT_EQ(reply.header("accept-ranges"), "bytes");
  EXPECT_EQ(reply.header("content-range"), "");
  ASSERT_GE(etag_.size(), 3u);
  EXPECT_EQ(etag_.front(), '"');  // strong: no W/
  EXPECT_EQ(etag_.back(), '"');
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/track.bin").c_str(), &st), 0);
  EXPECT_EQ(last_modified_, format_http_date(st.st_mtim.tv_sec));
}

struct file_case {
  const char* name;
  const char* method;
  const char* headers;  // CRLF-terminated lines; {etag}, {date}, {older} filled in
  int status;
  const char* content_range;  // "" when there must be none
  size_t first, length;       // the selected bytes [first, first + length); HEAD gets none
};

// One table for Range and the conditional headers: request headers ->
// status, Content-Range and the bytes that come back.
const file_case kFileCases[] = {
    {"no headers", "GET", "", 200, "", 0, 1000},
    {"first ten bytes", "GET", "Range: bytes=0-9\r\n", 206, "bytes 0-9/1000", 0, 10},
    {"open-ended", "GET", "Range: bytes=990-\r\n", 206, "bytes 990-999/1000", 990, 10},
    {"suffix", "GET", "Range: bytes=-10\r\n", 206, "bytes 990-999/1000", 990, 10},
    {"suffix longer than the file", "GET", "Range: bytes=-5000\r\n", 206, "bytes 0-999/1000", 0,
     1000},
    {"end past the file", "GET", "Range: bytes=995-2000\r\n", 206, "bytes 995-999/1000", 995, 5},
    {"huge end", "GET", "Range: bytes=10-99999999999999999999999\r\n", 206, "bytes 10-999/1000", 10,
     990},
    {"last byte", "GET", "Range: bytes=999-999\r\n", 206, "bytes 999-999/1000", 999, 1},
    {"unit in capitals, spaces", "GET", "Range: BYTES= 5-6 \r\n", 206, "bytes 5-6/1000", 5, 2},
    {"start at the end", "GET", "Range: bytes=1000-\r\n", 416, "bytes */1000", 0, 0},
    {"huge start", "GET", "Range: bytes=99999999999999999999999-\r\n", 416, "bytes */1000", 0, 0},
    {"empty suffix", "GET", "Range: bytes=-0\r\n", 416, "bytes */1000", 0, 0},
    {"two ranges", "GET", "Range: bytes=0-1,5-6\r\n", 200, "", 0, 1000},
    {"reversed", "GET", "Range: bytes=5-2\r\n", 200, "", 0, 1000},
    {"garbage", "GET", "Range: bytes=abc\r\n", 200, "", 0, 1000},
    {"other unit", "GET", "Range: items=0-1\r\n", 200, "", 0, 1000},
    {"no dash", "GET", "Range: bytes=12\r\n", 200, "", 0, 1000},
    {"HEAD whole", "HEAD", "", 200, "", 0, 1000},
    {"HEAD range", "HEAD", "Range: bytes=0-9\r\n", 206, "bytes 0-9/1000", 0, 10},
    {"If-None-Match same", "GET", "If-None-Match: {etag}\r\n", 304, "", 0, 0},
    {"If-None-Match weak form", "GET", "If-None-Match: W/{etag}\r\n", 304, "", 0, 0},
    {"If-None-Match in a list", "GET", "If-None-Match: \"x\", {etag}\r\n", 304, "", 0, 0},
    {"If-None-Match star", "GET", "If-None-Match: *\r\n", 304, "", 0, 0},
    {"If-None-Match other", "GET", "If-None-Match: \"x\"\r\n", 200, "", 0, 1000},
    {"If-None-Match on HEAD", "HEAD", "If-None-Match: {etag}\r\n", 304, "", 0, 0},
    {"If-None-Match with a range", "GET", "If-None-Match: {etag}\r\nRange: bytes=0-9\r\n", 304, "",
     0, 0},
    {"If-Modified-Since same", "GET", "If-Modified-Since: {date}\r\n", 304, "", 0, 0},
    {"If-Modified-Since older", "GET", "If-Modified-Since: {older}\r\n", 200, "", 0, 1000},
    {"If-Modified-Since not a date", "GET", "If-Modified-Since: yesterday\r\n", 200, "", 0, 1000},
    {"If-None-Match other wins over If-Modified-Since", "GET",
     "If-None-Match: \"x\"\r\nIf-Modified-Since: {date}\r\n", 200, "", 0, 1000},
    {"If-None-Match same wins over If-Modified-Since", "GET",
     "If-None-Match: {etag}\r\nIf-Modified-Since: {older}\r\n", 304, "", 0, 0},
    {"If-Range same tag", "GET", "If-Range: {etag}\r\nRange: bytes=0-9\r\n", 206, "bytes 0-9/1000",
     0, 10},
    {"If-Range other tag", "GET", "If-Range: \"x\"\r\nRange: bytes=0-9\r\n", 200, "", 0, 1000},
    {"If-Range weak tag", "GET", "If-Range: W/{etag}\r\nRange: bytes=0-9\r\n", 200, "", 0, 1000},
    {"If-Range same date", "GET", "If-Range: {date}\r\nRange: bytes=0-9\r\n", 206, "bytes 0-9/1000",
     0, 10},
    {"If-Range older date", "GET", "If-Range: {older}\r\nRange: bytes=0-9\r\n", 200, "", 0, 1000},
    {"If-Range mismatch on an unsatisfiable range", "GET",
     "If-Range: \"x\"\r\nRange: bytes=5000-\r\n", 200, "", 0, 1000},
    {"If-Match same", "GET", "If-Match: {etag}\r\n", 200, "", 0, 1000},
    {"If-Match other", "GET", "If-Match: \"x\"\r\n", 412, "", 0, 0},
    {"If-Match weak", "GET", "If-Match: W/{etag}\r\n", 412, "", 0, 0},
    {"If-Unmodified-Since older", "GET", "If-Unmodified-Since: {older}\r\n", 412, "", 0, 0},
    {"If-Unmodified-Since same", "GET", "If-Unmodified-Since: {date}\r\n", 200, "", 0, 1000},
};

TEST_F(HttpFileTest, AnswersRangeAndConditionalRequests) {
  const std::string data = file_contents();
  for (const file_case& c : kFileCases) {
    SCOPED_TRACE(c.name);
    const bool head = std::string(c.method) == "HEAD";
    test::http_reply reply = test::http_exchange(
        port_,
        fill(std::string(c.method) + " /file?name=track.bin HTTP/1.1\r\nHost: {host}\r\n" +
             "Connection: close\r\n" + c.headers + "\r\n"),
        head);
    ASSERT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.header("content-range"), c.content_range);
    if (c.status >= 400) {
      // A short message, not file bytes.
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(reply.body, head ? "" : data.substr(c.first, c.length));
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(reply.header("content-length"), std::to_string(c.length));
      EXPECT_EQ(reply.header("etag"), etag_);
    }
    if (c.status == 304) {
      // The validators of the 200 it stands for, and its length or none.
      EXPECT_EQ(reply.header("etag"), etag_);
      EXPECT_EQ(reply.header("last-modified"), last_modified_);
      const std::string length = reply.header("content-length");
      EXPECT_TRUE(length.empty() || length == std::to_string(kFileSize)) << length;
    }
  }
}

TEST_F(HttpFileTest, RepliesInARowOnOneConnectionStayFramed) {
  // A 304 and a HEAD carry a Content-Length but no body: the next reply on the
  // same connection must start right after their headers.
  int fd = test::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string requests = test::with_host(
      port_,
      fill("GET /file?name=track.bin HTTP/1.1\r\nHost: {host}\r\nIf-None-Match: {etag}\r\n\r\n"
           "HEAD /file?name=track.bin HTTP/1.1\r\nHost: {host}\r\n\r\n"
           "GET /file?name=track.bin HTTP/1.1\r\nHost: {host}\r\nRange: bytes=1000-\r\n\r\n"
           "GET /file?name=track.bin HTTP/1.1\r\nHost: {host}\r\nRange: bytes=3-5\r\n\r\n"));
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::string pending;
  const std::pair<int, bool> expected[] = {{304, true}, {200, true}, {416, false}, {206, false}};
  for (const auto& [status, no_body] : expected) {
    test::http_reply reply = test::read_reply(fd, no_body, std::chrono::seconds(5), &pending);
    EXPECT_EQ(reply.status, status) << reply.raw;
    if (status == 206) {
      EXPECT_EQ(reply.body, file_contents().substr(3, 3));
    }
  }
  ::close(fd);
}

TEST_F(HttpFileTest, AChangedFileGetsNewValidators) {
  // Rewritten in place: the same inode and size, other bytes, and a
  // modification time two seconds later; only the time tells the change.
  std::string changed = file_contents();
  changed[0] = '~';
  root_.write_file("server/track.bin", changed);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/track.bin").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, static_cast<off_t>(kFileSize));
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 2, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/track.bin").c_str(), times, 0), 0);

  test::http_reply reply = test::http_get(port_, "/file?name=track.bin",
                                          fill("If-None-Match: {etag}\r\nIf-Range: {etag}\r\n"
                                               "Range: bytes=0-1\r\n"));
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body, changed);
  EXPECT_NE(reply.header("etag"), etag_);
  EXPECT_NE(reply.header("last-modified"), last_modified_);
}

TEST_F(HttpFileTest, AnotherStatusSendsTheWholeFileAsItIs) {
  test::http_reply reply = test::http_get(port_, "/file?name=track.bin&status=404",
                                          fill("If-None-Match: {etag}\r\n"
                                               "Range: bytes=0-9\r\n"));
  EXPECT_EQ(reply.status, 404) << reply.raw;
  EXPECT_EQ(reply.body, file_contents());
  EXPECT_EQ(reply.header("content-range"), "");
}

TEST_F(HttpFileTest, TheServerOwnsTheValidators) {
  test::http_reply reply = test::http_get(port_, "/file?name=track.bin&header=%22mine%22",
                                          "If-None-Match: \"mine\"\r\n");
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.header("etag"), etag_);
}

TEST_F(HttpFileTest, ClosesEveryDescriptorItWasGiven) {
  for (const file_case& c : kFileCases) {
    test::http_exchange(
        port_,
        fill(std::string(c.method) + " /file?name=track.bin HTTP/1.1\r\nHost: {host}\r\n" +
             "Connection: close\r\n" + c.headers + "\r\n"),
        std::string(c.method) == "HEAD");
  }
  // A client that leaves in the middle of a large body.
  root_.write_file("server/large.bin", std::string(8 << 20, 'x'));
  for (int i = 0; i < 4; ++i) {
    int fd = test::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    const std::string request =
        test::with_host(port_, "GET /file?name=large.bin HTTP/1.1\r\nHost: {host}\r\n\r\n");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char some[1024];
    ::recv(fd, some, sizeof some, 0);
    ::close(fd);
  }
  // The server closes them when each connection's reply ends; allow it a
  // moment on a busy machine.
  EXPECT_TRUE(none_open_within(dir_, std::chrono::seconds(5)));
}

// A file that yields fewer bytes than its size promised: the client gets the
// bytes there are and then a close, never a hang; the server lets go of the
// descriptor and burns no CPU on it.
struct short_file_case {
  const char* name;
  const char* range;  // the Range header's value, "" for none
  int status;
  size_t body;  // bytes of body before the close
};

const short_file_case kShortFileCases[] = {
    {"whole file", "", 200, 18},
    {"a range across the end", "bytes=10-99", 206, 8},
    {"a range past the end", "bytes=100-199", 206, 0},
};

TEST_F(HttpFileTest, AFileShorterThanItsSizeEndsTheReplyAtOnce) {
  // sysfs gives every attribute the size of a page; this one holds 18 bytes,
  // "00:00:00:00:00:00\n".
  const std::string lying = "/sys/class/net/lo/address";
  struct stat st {};
  if (::stat(lying.c_str(), &st) != 0 || st.st_size <= 18) GTEST_SKIP() << "no " << lying;
  ASSERT_EQ(::symlink(lying.c_str(), (dir_ + "/lo").c_str()), 0);
  const std::string target = std::filesystem::canonical(lying);
  for (const short_file_case& c : kShortFileCases) {
    SCOPED_TRACE(c.name);
    const int fd = test::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET /file?name=lo HTTP/1.1\r\nHost: {host}\r\n";
    if (*c.range != '\0') request += std::string("Range: ") + c.range + "\r\n";
    request = test::with_host(port_, request + "\r\n");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const std::optional<std::string> got = read_until_closed(fd, std::chrono::seconds(5));
    ::close(fd);
    ASSERT_TRUE(got.has_value()) << "the connection was neither ended nor closed";
    const size_t head_end = got->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << *got;
    EXPECT_EQ(got->substr(9, 3), std::to_string(c.status)) << *got;
    // The bytes there are, or fewer when the watch is quicker than the send.
    EXPECT_LE(got->size() - head_end - 4, c.body) << *got;
    EXPECT_TRUE(none_open_within(target, std::chrono::seconds(5)));
  }
  // Nothing left spinning: the process is all but idle.
  const auto before = cpu_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(cpu_time() - before, std::chrono::milliseconds(250));
  EXPECT_EQ(test::http_get(port_, "/file?name=track.bin").body, file_contents());
}

TEST_F(HttpFileTest, AFileTruncatedWhileItIsSentEndsTheReply) {
  // A slow reader takes the first bytes of a 64 MiB file; then the file is
  // cut to 1 MiB, as a tag editor rewriting it in place would.
  constexpr size_t kLarge = 64u << 20, kCut = 1u << 20;
  root_.write_file("server/large.bin", std::string(kLarge, 'x'));
  const int fd = test::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string request =
      test::with_host(port_, "GET /file?name=large.bin HTTP/1.1\r\nHost: {host}\r\n\r\n");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string first;
  char chunk[4096];
  while (first.size() < 64 * 1024) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    first.append(chunk, static_cast<size_t>(n));
  }
  ASSERT_EQ(::truncate((dir_ + "/large.bin").c_str(), kCut), 0);
  const std::optional<std::string> got =
      read_until_closed(fd, std::chrono::seconds(10), std::move(first));
  ::close(fd);
  ASSERT_TRUE(got.has_value()) << "the connection was neither ended nor closed";
  EXPECT_EQ(got->substr(0, 12), "HTTP/1.1 200");
  EXPECT_LT(got->size(), kLarge);
  EXPECT_TRUE(none_open_within(dir_, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tamsel
