// The window's rules for where a URI belongs, on the URI's text alone: the
// cases where parsing could be fooled into taking another site for the
// player, or the player for another site.
#include <gtest/gtest.h>

#include "webkitgtk/link_policy.h"

namespace tamsel::webkitgtk {
namespace {

const uri_origin kPlayer = origin_of("http://127.0.0.1:8080");

TEST(LinkPolicyTest, TheOriginOfTheUri) {
  EXPECT_EQ(kPlayer, (uri_origin{"http", "127.0.0.1", 8080}));
  EXPECT_EQ(origin_of("HTTPS://Example.COM/a"), (uri_origin{"https", "example.com", 443}));
  EXPECT_EQ(origin_of("http://example.com"), (uri_origin{"http", "example.com", 80}));
  EXPECT_EQ(origin_of("blob:http://127.0.0.1:8080/5e1d"), kPlayer);
  EXPECT_TRUE(origin_of("mailto:a@example.com").empty());
  EXPECT_TRUE(origin_of("file:///etc/passwd").empty());
  EXPECT_TRUE(origin_of("not a uri").empty());
}

TEST(LinkPolicyTest, WhereEachUriBelongs) {
  const std::pair<const char*, link_place> cases[] = {
      {"http://127.0.0.1:8080", link_place::window},
      {"http://127.0.0.1:8080/albums/3?sort=year#top", link_place::window},
      {"HTTP://127.0.0.1:8080/", link_place::window},
      {"blob:http://127.0.0.1:8080/5e1d", link_place::window},
      // Another port, host, name for the same address, or scheme is another origin.
      {"http://127.0.0.1:8081/", link_place::desktop},
      {"http://localhost:8080/", link_place::desktop},
      {"https://127.0.0.1:8080/", link_place::desktop},
      {"http://127.0.0.1/", link_place::desktop},
      // The player's address as user information or in the path is not its origin.
      {"http://127.0.0.1:8080@example.com/", link_place::desktop},
      {"http://example.com/http://127.0.0.1:8080/", link_place::desktop},
      {"http://127.0.0.1.example.com:8080/", link_place::desktop},
      {"https://example.com/a?b=c", link_place::desktop},
      {"mailto:someone@example.com?subject=Hi", link_place::desktop},
      {"MAILTO:someone@example.com", link_place::desktop},
      {"about:blank", link_place::webkit},
      {"data:text/html,hi", link_place::webkit},
      {"blob:https://example.com/5e1d", link_place::webkit},
      {"javascript:alert(1)", link_place::nowhere},
      {"file:///etc/passwd", link_place::nowhere},
      {"ftp://example.com/", link_place::nowhere},
      {"tamsel-test:thing", link_place::nowhere},
      {"http:///no-host", link_place::nowhere},
      {"", link_place::nowhere},
  };
  for (const auto& [uri, place] : cases) {
    EXPECT_EQ(place_of(uri, kPlayer), place) << uri;
  }
}

}  // namespace
}  // namespace tamsel::webkitgtk
