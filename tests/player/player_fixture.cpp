/*
 * Builds the test library and serves the real backend for the player tests. encode_tone runs a
 * gst-launch-1.0 pipeline into a temporary name and then renames the result; tag_file and
 * set_tag_values write tags through TagLib's property map, and embed_cover adds a front cover in
 * each container's own form. player_server writes a package folder (config.toml, main.so and a
 * small web/), loads the backend with a host that is never freed, and serves it over HTTP. The
 * process-wide map from host to server lets the static log_to callback route backend warnings to
 * whichever server is alive. request builds raw HTTP/1.1 text, and get_json and wait_for_library
 * poll the JSON API on top of it.
 */
#include "player_fixture.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "subprocess.h"
#include "tamsel/app.hpp"

namespace tamsel::test {
namespace fs = std::filesystem;

namespace {

// The backend keeps its host for the life of the process (the ABI has no
// close, and its threads log on after a test's server is gone), so each
// host is allocated and never freed; its log goes to the server that made
// it while that server lives.
struct lasting_host {
  tamsel_host host{};
  std::string package_dir;
};
// Allocated and never destroyed, so the mutex stays usable even if backend threads still log while
// static objects are being torn down.
std::mutex& hosts_mutex = *new std::mutex;
// Each host maps to its live server; the destructor erases its entry, so messages from a host
// whose server is gone find nothing and are dropped.
std::map<const tamsel_host*, player_server*>& servers_of_hosts =
    *new std::map<const tamsel_host*, player_server*>;

// Runs argv[0] from PATH, waiting at most `timeout` for it; true when it
// exited with status 0. Its standard error goes to the test's.
bool run(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  child_options options;
  options.argv = args;
  options.stdin_fd = kInherit;
  options.stderr_fd = kInherit;
  // Any exception from starting or waiting on the child counts as a failed run rather than ending
  // the test binary.
  try {
    return run_child(options, timeout).status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string extension(const std::string& path) {
  return fs::path(path).extension().string();
}

TagLib::String text(const std::string& s) {
  return TagLib::String(s, TagLib::String::UTF8);
}

TagLib::ByteVector bytes(const std::string& s) {
  // The explicit length keeps image bytes past an embedded zero byte, which a C-string constructor
  // would cut off.
  return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size()));
}

// Each container stores covers differently. A failing ASSERT or FAIL here returns only from this
// helper, not from the calling test.
void embed_cover(const std::string& path, const std::string& image) {
  const std::string ext = extension(path);
  if (ext == ".mp3") {
    TagLib::MPEG::File file(path.c_str());
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType("image/jpeg");
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setPicture(bytes(image));
    // ID3v2Tag(true) creates the tag when the file has none yet.
    file.ID3v2Tag(true)->addFrame(frame);
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2)) << path;
  } else if (ext == ".flac") {
    TagLib::FLAC::File file(path.c_str());
    auto* picture = new TagLib::FLAC::Picture;
    picture->setMimeType("image/jpeg");
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setData(bytes(image));
    file.addPicture(picture);
    ASSERT_TRUE(file.save()) << path;
  } else if (ext == ".m4a") {
    TagLib::MP4::File file(path.c_str());
    TagLib::MP4::CoverArtList list;
    // MP4 keeps cover art as a list under the "covr" item.
    list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes(image)));
    file.tag()->setItem("covr", list);
    ASSERT_TRUE(file.save()) << path;
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File file(path.c_str());
    // Vorbis comments carry pictures in the FLAC picture structure, so the same class serves here.
    auto* picture = new TagLib::FLAC::Picture;
    picture->setMimeType("image/jpeg");
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setData(bytes(image));
    file.tag()->addPicture(picture);
    ASSERT_TRUE(file.save()) << path;
  } else {
    // .opus and .wav files, among others, take no cover in this fixture.
    FAIL() << "no embedded covers in " << path << " in this fixture";
  }
}

}  // namespace

// Builds the pipeline audiotestsrc ! audioconvert ! encoder ! filesink. With the default 24
// buffers of 1024 samples, that is 24576 samples, about 0.56 s at 44.1 kHz.
void encode_tone(const std::string& path, int buffers) {
  const std::string ext = extension(path);
  std::vector<std::string> encoder;
  if (ext == ".mp3") {
    // Constant bit rate: a VBR stream without a Xing header (GStreamer
    // writes none) has no reliable duration.
    encoder = {"lamemp3enc", "target=bitrate", "cbr=true", "bitrate=128"};
  } else if (ext == ".flac") {
    encoder = {"flacenc"};
  } else if (ext == ".ogg") {
    encoder = {"vorbisenc", "!", "oggmux"};
  } else if (ext == ".opus") {
    encoder = {"audioresample", "!", "opusenc", "!", "oggmux"};
  } else if (ext == ".m4a") {
    encoder = {"avenc_aac", "!", "mp4mux"};
  } else if (ext == ".wav") {
    encoder = {"wavenc"};
  } else {
    // FAIL returns here, so no pipeline runs for an unknown extension.
    FAIL() << "no encoder for " << path;
  }
  // gst-launch joins its arguments into one pipeline text, so the file is
  // written under a plain name first and then moved to its real name.
  const std::string plain = fs::path(path).parent_path() / (".encoding" + ext);
  std::vector<std::string> args = {
      "gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=" + std::to_string(buffers), "!",
      "audioconvert",   "!"};
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"!", "filesink", "location=" + plain});
  ASSERT_TRUE(run(args, std::chrono::seconds(60))) << "gst-launch-1.0 failed for " << path;
  // This is reached only after gst-launch succeeded, since the ASSERT above returns on failure.
  // The rename replaces any file already at `path`.
  fs::rename(plain, path);
}

void tag_file(const std::string& path, const fixture_tags& tags) {
  {
    // The scope closes this handle, after its save, before embed_cover opens the file again with
    // its format-specific class.
    TagLib::FileRef file(path.c_str());
    ASSERT_FALSE(file.isNull()) << path;
    TagLib::Tag* tag = file.tag();
    tag->setTitle(text(tags.title));
    tag->setArtist(text(tags.artist));
    tag->setAlbum(text(tags.album));
    tag->setGenre(text(tags.genre));
    // Zero for year or track leaves that field empty in TagLib.
    tag->setYear(tags.year);
    tag->setTrack(tags.track);
    // The map is read after the setters above, so it already holds title, artist and the rest;
    // setProperties writes the whole map back, and reading it earlier would lose those values.
    TagLib::PropertyMap properties = file.file()->properties();
    if (!tags.album_artist.empty()) {
      properties.replace("ALBUMARTIST", TagLib::StringList(text(tags.album_artist)));
    }
    // A disc of 0 means no disc number is written.
    if (tags.disc != 0) {
      properties.replace("DISCNUMBER", TagLib::StringList(text(std::to_string(tags.disc))));
    }
    // These are applied last, so they override ALBUMARTIST or DISCNUMBER when a test names the
    // same key.
    for (const auto& [key, value] : tags.properties) {
      properties.replace(text(key), TagLib::StringList(text(value)));
    }
    file.file()->setProperties(properties);
    ASSERT_TRUE(file.save()) << path;
  }
  // An empty cover string skips embedding.
  if (!tags.cover.empty()) embed_cover(path, tags.cover);
}

void set_tag_values(const std::string& path, const std::string& key,
                    const std::vector<std::string>& values) {
  TagLib::FileRef file(path.c_str());
  ASSERT_FALSE(file.isNull()) << path;
  TagLib::PropertyMap properties = file.file()->properties();
  TagLib::StringList list;
  for (const std::string& value : values) list.append(text(value));
  // replace swaps in the whole list, so earlier values of the key are dropped.
  properties.replace(key, list);
  file.file()->setProperties(properties);
  ASSERT_TRUE(file.save()) << path;
}

std::string tiny_jpeg() {
  // The temporary folder is removed on return, after read_file has copied the image bytes.
  temp_dir dir;
  const std::string path = dir.path() + "/cover.jpg";
  // EXPECT rather than ASSERT, so the function still returns whatever could be read.
  EXPECT_TRUE(
      run({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=1", "!",
           "video/x-raw,width=16,height=16", "!", "jpegenc", "!", "filesink", "location=" + path},
          std::chrono::seconds(60)));
  return read_file(path);
}

void write_file(const std::string& path, const std::string& contents) {
  // trunc makes a shorter write replace a longer old file completely.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// On a failed load or start, a failure is recorded and the constructor returns early, leaving
// server_ null and port_ 0; tests can check port().
player_server::player_server(const std::string& music_dir, const std::string& index_dir,
                             const std::string& extra_config) {
  package_dir_ = root_.path() + "/server";
  fs::create_directories(package_dir_ + "/web/views");
  fs::copy_file(std::string(TAMSEL_BUILD_DIR) + "/server/main.so", package_dir_ + "/main.so");
  // An empty index_dir selects a folder under the temporary root.
  const std::string index = index_dir.empty() ? root_.path() + "/index" : index_dir;
  // The user's data in a folder of its own, unless the test names one.
  const std::string data = extra_config.find("DATA_DIR") == std::string::npos
                               ? "DATA_DIR = \"" + root_.path() + "/data\"\n"
                               : "";
  // The user's settings too, never the real user's ~/.config/tamsel.
  const std::string user_settings = extra_config.find("SETTINGS_DIR") == std::string::npos
                                        ? "SETTINGS_DIR = \"" + root_.path() + "/config\"\n"
                                        : "";
  write_file(package_dir_ + "/config.toml", "SERVER_HOST = \"127.0.0.1\"\nSERVER_PORT = 1\n" +
                                                ("MUSIC_DIR = \"" + music_dir + "\"\n") +
                                                ("INDEX_DIR = \"" + index + "\"\n") + data +
                                                user_settings + extra_config);
  // The web folder also holds a dotfile and two links leading out of it: one to a file under the
  // temporary root, one to the whole root.
  write_file(package_dir_ + "/web/index.html", "<!doctype html><title>test page</title>\n");
  write_file(package_dir_ + "/web/app.js", "export const answer = 42;\n");
  write_file(package_dir_ + "/web/views/songs.js", "export const songs = [];\n");
  write_file(package_dir_ + "/web/app.css", "body { color: red }\n");
  write_file(package_dir_ + "/web/.hidden", "hidden\n");
  write_file(root_.path() + "/secret.txt", "outside the web folder\n");
  fs::create_symlink(root_.path() + "/secret.txt", package_dir_ + "/web/link.js");
  fs::create_directory_symlink(root_.path(), package_dir_ + "/web/up");

  auto* lasting = new lasting_host;
  // The host's package_dir is taken from this lasting copy, which lives as long as the host, not
  // from the server's own member.
  lasting->package_dir = package_dir_;
  lasting->host.struct_size = sizeof lasting->host;
  lasting->host.package_dir = str(lasting->package_dir);
  lasting->host.log = &player_server::log_to;
  host_ = &lasting->host;
  {
    // The host is registered before loading, so warnings logged while loading already reach this
    // server.
    std::lock_guard<std::mutex> lock(hosts_mutex);
    servers_of_hosts[host_] = this;
  }
  std::string err;
  if (!load_backend_app(package_dir_, host_, &app_, &err)) {
    ADD_FAILURE() << err;
    return;
  }
  http_server_config config;
  config.app = app_.app;
  config.app_state = app_.state;
  server_ = http_server_start(config, &err);
  if (server_ == nullptr) {
    ADD_FAILURE() << err;
    return;
  }
  // The port the HTTP server actually bound, used by every request.
  port_ = http_server_port(server_);
}

player_server::~player_server() {
  // The server is stopped before the host is unregistered. Members are destroyed only after this
  // body, so log_to, holding hosts_mutex, never touches a freed log.
  if (server_ != nullptr) http_server_stop(server_);
  std::lock_guard<std::mutex> lock(hosts_mutex);
  servers_of_hosts.erase(host_);
}

void player_server::log_to(const tamsel_host* host, tamsel_log_level level, const char* message) {
  // Messages below warning level are dropped.
  if (level < TAMSEL_LOG_WARNING) return;
  // Locks are always taken in this order, hosts_mutex then the server's log_mutex_. Holding
  // hosts_mutex keeps the destructor from erasing the entry while the push runs.
  std::lock_guard<std::mutex> hosts(hosts_mutex);
  auto it = servers_of_hosts.find(host);
  if (it == servers_of_hosts.end()) return;
  std::lock_guard<std::mutex> lock(it->second->log_mutex_);
  it->second->log_.push_back(message);
}

std::vector<std::string> player_server::log_lines() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // Without a session bus (as under ctest) the player says once that MPRIS
  // is off: not what these tests count.
  std::vector<std::string> lines;
  for (const std::string& line : log_) {
    // Any line containing that phrase is left out of what tests count.
    if (line.find("(MPRIS) are off") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

http_reply player_server::request(const std::string& method, const std::string& target,
                                  const std::string& extra_headers, const std::string& body) {
  // Connection: close makes the server end the reply by closing the connection.
  std::string raw = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n" + extra_headers;
  // A POST always gets a length header; for example, POST /api/rescan with no body sends
  // "Content-Length: 0".
  if (!body.empty() || method == "POST") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  // The HEAD flag tells the client that no body follows the headers.
  return http_exchange(port_, raw, method == "HEAD");
}

nlohmann::json player_server::get_json(const std::string& target) {
  const http_reply reply = get(target);
  if (reply.status != 200) return nullptr;
  // Passing false makes a body that is not JSON give a discarded value instead of throwing.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

bool player_server::wait_for_library(const std::function<bool(const nlohmann::json&)>& ready,
                                     std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        const nlohmann::json library = get_json("/api/library");
        // A missing "scanning" field counts as still scanning, and a null or unparsed reply never
        // counts. ready is consulted only once the scan has ended, and polling repeats every 20 ms
        // until the timeout.
        return library.is_object() && library.value("scanning", true) == false && ready(library);
      },
      timeout, std::chrono::milliseconds(20));
}

}  // namespace tamsel::test
