// The request target as a backend sees it: dot-segments removed on the raw
// path (RFC 3986 5.2.4), then decoded; what cannot be made safe is refused.
#include "http/request_target.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// "%2e" counts as a dot in either case, but "..." and ".%2e." are ordinary segments. A ".." above
// the root is clamped to "/" and reported through the flag, not refused. In "/a//../b" the ".."
// removes the empty segment between the two slashes, leaving "/a/b".
TEST(RemoveDotSegments, FollowsRfc3986AndReportsAClimb) {
  struct dot_case {
    const char* in;
    const char* out;
    bool climbs;
  };
  const dot_case cases[] = {
      {"/", "/", false},
      {"/a/b/c/./../../g", "/a/g", false},  // RFC 3986 5.2.4's own example
      {"/mid/content=5/../6", "/mid/6", false},
      {"/a/b/..", "/a/", false},
      {"/a/.", "/a/", false},
      {"/a//../b", "/a/b", false},
      {"/%2e/a/%2E%2e/b", "/b", false},
      {"/a/.../b", "/a/.../b", false},
      {"/a/.%2e.", "/a/.%2e.", false},
      {"/..", "/", true},
      {"/a/../..", "/", true},
      {"/%2e%2e/x", "/x", true},
  };
  for (const dot_case& c : cases) {
    // Reset for each case, so a true can only come from this call.
    bool climbs = false;
    EXPECT_EQ(remove_dot_segments(c.in, &climbs), c.out) << c.in;
    EXPECT_EQ(climbs, c.climbs) << c.in;
  }
}

// Only the two listed hosts are this server: another port or another scheme gives 421, and a
// fragment gives 400. "*" is accepted only for OPTIONS, and the CONNECT authority form is refused.
// Malformed escapes such as "%zz" stay literal. The query is returned raw and is not
// dot-normalized. Encoded dots, or a %2F that would climb or form a dot segment once decoded, and
// control characters or raw spaces, give 400.
TEST(ParseRequestTarget, AcceptsTheFormsThisServerAnswers) {
  struct target_case {
    const char* method;
    const char* target;
    unsigned status;
    const char* path;
    const char* raw_path;
    const char* query;
  };
  const target_case cases[] = {
      {"GET", "/a%20b/c%2Fd?x=%00&y", 0, "/a b/c/d", "/a%20b/c%2Fd", "x=%00&y"},
      {"GET", "/a?", 0, "/a", "/a", ""},
      {"GET", "/%zz%4", 0, "/%zz%4", "/%zz%4", ""},
      {"GET", "/a/../b?c/../d", 0, "/b", "/b", "c/../d"},
      {"GET", "http://127.0.0.1:8080", 0, "/", "/", ""},
      {"GET", "http://127.0.0.1:8080?q", 0, "/", "/", "q"},
      {"GET", "Http://LocalHost:8080/a/./b", 0, "/a/b", "/a/b", ""},
      {"OPTIONS", "*", 0, "*", "*", ""},
      {"GET", "*", 400, "", "", ""},
      {"GET", "http://127.0.0.1:8081/", 421, "", "", ""},
      {"GET", "http://127.0.0.1:8080#x", 400, "", "", ""},
      {"GET", "ftp://127.0.0.1:8080/", 421, "", "", ""},
      {"CONNECT", "127.0.0.1:8080", 400, "", "", ""},
      {"GET", "", 400, "", "", ""},
      {"GET", "/a/%2e%2e/%2e%2e/b", 400, "", "", ""},
      {"GET", "/a%2F..%2F..%2Fb", 400, "", "", ""},
      {"GET", "/a%2F.", 400, "", "", ""},
      {"GET", "/a%00b", 400, "", "", ""},
      {"GET", "/a%0D", 400, "", "", ""},
      {"GET", "/a%0a", 400, "", "", ""},
      {"GET", "/a b", 400, "", "", ""},
      {"GET", "/a\tb", 400, "", "", ""},
      {"GET", "/a\x7f", 400, "", "", ""},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const request_target got =
        parse_request_target(c.method, c.target, {"127.0.0.1:8080", "localhost:8080"});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.raw_path, c.raw_path);
    EXPECT_EQ(got.query, c.query);
  }
}

}  // namespace
}  // namespace tamsel
