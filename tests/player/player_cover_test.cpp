// Album covers: a large embedded picture is extracted once and served from a
// file, so parallel requests cost the process no memory per picture; the
// thumbnails are pictures of the size asked for; a picture above the bound
// a tag may hold is no cover.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "index/reader.h"
#include "index/schema.h"
#include "library/covers.h"
#include "playback/index_catalog.h"
#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One picture, made with GStreamer (snow: noise, which JPEG cannot shrink).
std::string make_picture(const std::string& encoder, const std::string& caps) {
  temp_dir dir;
  const std::string path = dir.path() + "/picture";
  const command_result made =
      run_command({"gst-launch-1.0", "-q", "videotestsrc", "pattern=snow", "num-buffers=1", "!",
                   caps, "!", encoder, "!", "filesink", "location=" + path});
  EXPECT_EQ(made.status, 0) << made.output;
  return read_file(path);
}

// `jpeg` made `total` bytes long by application segments after its start,
// which decoders pass over: a large picture that costs little to decode.
std::string padded_jpeg(const std::string& jpeg, size_t total) {
  std::string padding;
  while (jpeg.size() + padding.size() + 4 <= total) {
    const size_t body = std::min<size_t>(65533, total - jpeg.size() - padding.size() - 4);
    const size_t length = body + 2;
    padding += "\xFF\xEF";
    padding += static_cast<char>(length >> 8);
    padding += static_cast<char>(length & 0xFF);
    padding += std::string(body, 'p');
  }
  return jpeg.substr(0, 2) + padding + jpeg.substr(2);
}

int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// GETs `target` and counts the body's bytes without keeping them.
struct counted_reply {
  int status = 0;
  int64_t bytes = 0;  // of everything read, headers too
};
counted_reply counted_get(uint16_t port, const std::string& target) {
  counted_reply out;
  const int fd = connect_loopback(port);
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request =
      with_host(port, "GET " + target + " HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n");
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  char buffer[65536];
  std::string start;
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    if (start.size() < 12) start.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, 12)));
    out.bytes += n;
  }
  ::close(fd);
  if (start.size() >= 12) out.status = std::stoi(start.substr(9, 3));
  return out;
}

struct picture_shape {
  std::string type;  // "jpeg", "png"
  int width = 0, height = 0;
};
picture_shape shape_of(const std::string& bytes) {
  picture_shape shape;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                            bytes.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  if (read && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    shape.width = gdk_pixbuf_get_width(pixbuf);
    shape.height = gdk_pixbuf_get_height(pixbuf);
    gchar* name = gdk_pixbuf_format_get_name(gdk_pixbuf_loader_get_format(loader));
    shape.type = name;
    g_free(name);
  }
  g_object_unref(loader);
  return shape;
}

class PlayerCoverTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    music_ = new temp_dir;
    index_ = new temp_dir;
    const std::string root = music_->path();
    // A 1600x1200 JPEG made 25 MB long, in an MP3's tag (ID3v2 frames hold
    // that much; a FLAC picture block holds 16 MiB at most).
    big_ = new std::string(padded_jpeg(
        make_picture("jpegenc", "video/x-raw,width=1600,height=1200"), 25 * 1000 * 1000));
    for (const auto& [album, picture] : {std::pair<std::string, std::string>{"Big", *big_},
                                         // Above the 32 MiB a tag's picture may have.
                                         {"Huge", padded_jpeg(*big_, 40 * 1000 * 1000)}}) {
      fs::create_directories(root + "/" + album);
      const std::string file = root + "/" + album + "/a.mp3";
      encode_tone(file, 4);
      tag_file(file, {"Song of " + album, "Artist", album, "", "", 1, 0, 2020, picture});
    }
    // A folder's own cover, a PNG with transparency.
    fs::create_directories(root + "/Clear");
    encode_tone(root + "/Clear/a.ogg", 4);
    tag_file(root + "/Clear/a.ogg", {"Song of Clear", "Artist", "Clear", "", "", 1, 0, 2020, ""});
    write_file(root + "/Clear/cover.png",
               make_picture("pngenc", "video/x-raw,format=RGBA,width=800,height=600"));
    // A cover smaller than the thumbnails.
    fs::create_directories(root + "/Tiny");
    encode_tone(root + "/Tiny/a.flac", 4);
    tag_file(root + "/Tiny/a.flac",
             {"Song of Tiny", "Artist", "Tiny", "", "", 1, 0, 2020, tiny_jpeg()});
    malloc_trim(0);  // what making the files took, given back before measuring

    server_ = new player_server(root, index_->path());
    ASSERT_TRUE(server_->wait_for_library([](const json& l) { return l.at("tracks") == 4; }));
    const json albums = server_->get_json("/api/albums");
    for (const json& album : albums.at("albums")) {
      (*albums_)[album.at("title").get<std::string>()] = album;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete index_;
    delete music_;
    delete big_;
  }

  static std::string cover_of(const std::string& album, const std::string& query = "") {
    return "/api/albums/" + std::to_string(albums_->at(album).at("id").get<int64_t>()) + "/cover" +
           query;
  }

  static inline temp_dir* music_ = nullptr;
  static inline temp_dir* index_ = nullptr;
  static inline std::string* big_ = nullptr;
  static inline player_server* server_ = nullptr;
  static inline std::map<std::string, json>* albums_ = new std::map<std::string, json>;
};

// 16 requests at once for a 25 MB embedded cover: the picture is taken out
// of its file once, and all are served from the file made, so the process
// grows by about one picture, not sixteen.
TEST_F(PlayerCoverTest, ParallelRequestsForALargeEmbeddedCoverShareOneFile) {
  ASSERT_TRUE(albums_->at("Big").at("has_cover"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t before = resident_bytes();
    std::atomic<int64_t> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<counted_reply> replies(16);
    std::vector<std::thread> clients;
    for (counted_reply& reply : replies) {
      clients.emplace_back([&] { reply = counted_get(server_->port(), cover_of("Big")); });
    }
    for (std::thread& client : clients) client.join();
    done = true;
    sampler.join();
    for (const counted_reply& reply : replies) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_GT(reply.bytes, static_cast<int64_t>(big_->size()));
    }
    const int64_t growth = peak - before;
    // The first round reads the picture once (TagLib's copies of it
    // included); the second reads none.
    EXPECT_LT(growth, round == 0 ? 8 * int64_t{25'000'000} : int64_t{25'000'000})
        << growth / 1'000'000 << " MB";
  }
  // The file served is the picture, and the launcher's own answers to a
  // range and a revalidation come with it.
  const http_reply whole = server_->get(cover_of("Big"));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-type"), "image/jpeg");
  EXPECT_TRUE(whole.body == *big_);
  const http_reply range = server_->get(cover_of("Big"), "Range: bytes=100-199\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, big_->substr(100, 100));
  ASSERT_FALSE(whole.header("etag").empty());
  EXPECT_EQ(server_->get(cover_of("Big"), "If-None-Match: " + whole.header("etag") + "\r\n").status,
            304);
}

TEST_F(PlayerCoverTest, ThumbnailsAreOfTheSizeAsked) {
  struct thumbnail_case {
    std::string album, query;
    picture_shape want;
  };
  const thumbnail_case table[] = {
      {"Big", "?size=256", {"jpeg", 256, 192}},
      {"Big", "?size=512", {"jpeg", 512, 384}},
      {"Clear", "?size=256", {"png", 256, 192}},
      {"Clear", "?size=512", {"png", 512, 384}},
      {"Clear", "", {"png", 800, 600}},
      // Never enlarged.
      {"Tiny", "?size=512", {"jpeg", 16, 16}},
  };
  for (const thumbnail_case& c : table) {
    SCOPED_TRACE(c.album + c.query);
    const http_reply reply = server_->get(cover_of(c.album, c.query));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "image/" + c.want.type);
    const picture_shape got = shape_of(reply.body);
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_LT(reply.body.size(), 1'000'000u);
  }
  // Made once, into the index's folder: asked again, the same file.
  const std::string dir =
      index_->path() + "/covers/" + std::to_string(albums_->at("Big").at("id").get<int64_t>());
  std::vector<std::pair<std::string, fs::file_time_type>> made;
  for (const auto& entry : fs::directory_iterator(dir)) {
    made.emplace_back(entry.path().filename(), entry.last_write_time());
  }
  EXPECT_EQ(made.size(), 3u);  // the cover and its two thumbnails
  ASSERT_EQ(server_->get(cover_of("Big", "?size=256")).status, 200);
  for (const auto& [name, time] : made) EXPECT_EQ(fs::last_write_time(dir + "/" + name), time);

  for (const char* bad : {"?size=100", "?size=", "?size=256x", "?size=%00"}) {
    EXPECT_EQ(server_->get(cover_of("Big", bad)).status, 400) << bad;
  }
}

// A picture above the bound is passed over at the scan: the track is there,
// its album has no cover, and nothing crashes or grows.
TEST_F(PlayerCoverTest, AnOversizedPictureIsNoCover) {
  const json& huge = albums_->at("Huge");
  EXPECT_FALSE(huge.at("has_cover"));
  EXPECT_EQ(huge.at("track_count"), 1);
  EXPECT_EQ(server_->get(cover_of("Huge")).status, 404);
  EXPECT_EQ(server_->get(cover_of("Huge", "?size=256")).status, 404);
}

}  // namespace
}  // namespace tamsel::test

namespace tamsel::test {
namespace {

// The desktop's art (MPRIS artUrl) is the cover cache's 512 px thumbnail:
// the file the interface is served, made once, not a second copy of the
// picture read whole. A folder's own small cover and a tiny one are not
// enlarged; an album without a cover gives none.
TEST_F(PlayerCoverTest, TheDesktopsArtIsTheCachesThumbnail) {
  using player::index_catalog;
  player::index_reader_pool readers(player::index_path(index_->path()));
  player::cover_cache covers(index_->path() + "/covers");
  index_catalog catalog(readers, covers);
  struct art_case {
    std::string album;
    int width, height;
  };
  for (const art_case& c : std::vector<art_case>{{"Big", 512, 384}, {"Clear", 512, 384}}) {
    SCOPED_TRACE(c.album);
    const int64_t id = albums_->at(c.album).at("id").get<int64_t>();
    const std::string file = catalog.cover_file(id);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.rfind(index_->path() + "/covers/" + std::to_string(id) + "/", 0), 0u) << file;
    const picture_shape shape = shape_of(read_file(file));
    EXPECT_EQ(shape.width, c.width);
    EXPECT_EQ(shape.height, c.height);
    // Asked again: the same file.
    EXPECT_EQ(catalog.cover_file(id), file);
  }
  EXPECT_EQ(catalog.cover_file(albums_->at("Huge").at("id").get<int64_t>()), "");
  EXPECT_EQ(catalog.cover_file(999999), "");
}

}  // namespace
}  // namespace tamsel::test
