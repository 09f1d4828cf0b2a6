// What the player's tests share: a temporary music library made of short
// tones encoded with GStreamer (gst-launch-1.0) and tagged with TagLib at
// test time, and the real backend (build/server/main.so) loaded from a
// temporary package directory and served by the launcher's HTTP server on a
// free loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "http/server.h"
#include "http_client.h"
#include "startup/package.h"

namespace tamsel::test {

// Encodes about half a second of a sine tone into `path`; the format comes
// from the extension: .mp3 .flac .ogg (Vorbis) .opus .m4a .wav.
// `buffers` scales the length (1024 samples each). Fails the test on error.
void encode_tone(const std::string& path, int buffers = 24);

struct fixture_tags {
  std::string title, artist, album, album_artist, genre;
  unsigned track = 0, disc = 0, year = 0;
  std::string cover;  // image bytes to embed, if any
  // Further tags by their TagLib property name ("REPLAYGAIN_TRACK_GAIN").
  std::map<std::string, std::string> properties = {};
};

// Writes the tags (and the embedded cover) with TagLib.
void tag_file(const std::string& path, const fixture_tags& tags);

// Sets a tag of several values (GENRE, ARTIST...) through TagLib's
// property map, as taggers write them in each format.
void set_tag_values(const std::string& path, const std::string& key,
                    const std::vector<std::string>& values);

// A small valid JPEG image, made at run time.
std::string tiny_jpeg();

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);

// The backend, loaded and served. The backend's scanner thread lives until
// the process ends (the ABI has no close), so use one per test process.
class player_server {
 public:
  // Writes config.toml with MUSIC_DIR, INDEX_DIR and DATA_DIR (and
  // `extra_config`, TOML lines), copies main.so and a small web/ into a
  // temporary package dir, loads and serves it. `index_dir` defaults to a
  // folder of its own.
  explicit player_server(const std::string& music_dir, const std::string& index_dir = "",
                         const std::string& extra_config = "");
  ~player_server();

  uint16_t port() const { return port_; }
  const std::string& package_dir() const { return package_dir_; }

  // A request with a correct Host header; `extra` lines end in CRLF.
  http_reply request(const std::string& method, const std::string& target,
                     const std::string& extra_headers = "", const std::string& body = "");
  http_reply get(const std::string& target, const std::string& extra_headers = "") {
    return request("GET", target, extra_headers);
  }

  // Waits (bounded) until /api/library says no scan runs and `ready` holds
  // for its reply; returns whether that happened in time.
  bool wait_for_library(const std::function<bool(const nlohmann::json& library)>& ready,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_for_scan(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for_library([](const nlohmann::json&) { return true; }, timeout);
  }
  // GET `target` as JSON (null when the reply is not 200 JSON).
  nlohmann::json get_json(const std::string& target);

  // The warning and error lines the backend logged.
  std::vector<std::string> log_lines();

 private:
  static void log_to(const tamsel_host* host, tamsel_log_level level, const char* message);

  temp_dir root_;
  std::string package_dir_;
  tamsel_host* host_ = nullptr;  // never freed (see player_fixture.cpp)
  loaded_app app_;
  http_server* server_ = nullptr;
  uint16_t port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace tamsel::test
