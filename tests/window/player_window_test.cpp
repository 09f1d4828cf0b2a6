// The bundled player in the real window, end to end: the launcher with the
// window module and the player backend, on an Xvfb display and a D-Bus
// session bus of the test's own, over a music folder the test makes with
// GStreamer's encoders. A real key press (xdotool) starts the music and a
// real MPRIS client (playerctl) drives it the way media keys and the
// desktop's media controls do.
//
// Seen with WebKitGTK 2.50.6 and kept in mind below:
// - the MPRIS player appears on the bus only once media plays, and a
//   script's play() without a user gesture is refused (autoplay policy);
// - its bus name is org.mpris.MediaPlayer2.<application id>.Sandboxed.instance-N
//   and its DesktopEntry is always empty;
// - it has no SetPosition, and it hands MPRIS Seek's offset to the page's
//   "seekto" as an absolute time, so `playerctl position N+` seeks to N.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "songs_list.h"
#include "subprocess.h"
#include "x11_display.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTitle = "Tamsel Music Player";

// ---- Running helper programs ------------------------------------------

// Runs `argv` to its end, at most `timeout` (killed then): its status and
// its standard output without the trailing newline, so an answer compares
// as the program printed it (its standard error goes to /dev/null).
command_result run(const std::vector<std::string>& argv, const env_changes& env = {},
                   std::chrono::milliseconds timeout = 20s) {
  child_options options;
  options.argv = argv;
  options.env = env;
  command_result result = run_child(options, timeout);
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r')) {
    result.output.pop_back();
  }
  return result;
}

// ---- A session bus of the test's own ----------------------------------

class session_bus {
 public:
  explicit session_bus(const std::string& dir) {
    const std::string socket = dir + "/bus";
    address_ = "unix:path=" + socket;
    child_options options;
    options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_};
    pid_ = spawn_child(options);
    if (!eventually([&] { return fs::exists(socket); }, 10s, 50ms)) {
      stop_child(pid_);
      throw std::runtime_error("dbus-daemon did not make its socket");
    }
  }
  ~session_bus() { stop_child(pid_); }
  session_bus(const session_bus&) = delete;
  session_bus& operator=(const session_bus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// ---- The music folder -------------------------------------------------

// The first song is long, untagged WAV (so its byte offsets follow from the
// time: 44 header bytes, then 176,400 bytes a second) named after its
// title; the others are short, tagged FLAC tones.
constexpr int kLongSeconds = 450;
constexpr uint64_t kWavHeader = 44, kWavBytesPerSecond = 44100 * 2 * 2;
const char* const kFirstTitle = "First Tone";
const char* const kSecondTitle = "Second Tone";
const char* const kThirdTitle = "Third Tone";

void encode(const std::vector<std::string>& pipeline) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  argv.insert(argv.end(), pipeline.begin(), pipeline.end());
  const command_result r = run(argv, {}, 60s);
  if (r.status != 0) throw std::runtime_error("gst-launch-1.0 failed for " + pipeline.back());
}

void make_music(const std::string& dir) {
  fs::create_directories(dir + "/Fixture Album");
  // 1024 samples a buffer: 44100 / 1024 buffers a second.
  encode({"audiotestsrc", "wave=silence",
          "num-buffers=" + std::to_string(kLongSeconds * 44100 / 1024), "!",
          "audio/x-raw,format=S16LE,channels=2,rate=44100", "!", "wavenc", "!", "filesink",
          "location=" + dir + "/" + kFirstTitle + ".wav"});
  int number = 1;
  for (const char* title : {kSecondTitle, kThirdTitle}) {
    ++number;
    const std::string tags = std::string("tags=\"title=\\\"") + title +
                             "\\\",artist=\\\"Fixture Band\\\",album=\\\"Fixture Album\\\","
                             "track-number=(uint)" +
                             std::to_string(number) + "\"";
    encode({"audiotestsrc", "num-buffers=345", "freq=" + std::to_string(220 * number), "!",
            "audioconvert", "!", "taginject", tags, "!", "flacenc", "!", "filesink",
            "location=" + dir + "/Fixture Album/0" + std::to_string(number) + ".flac"});
  }
}

// ---- The page cache, as evidence of where the server read a file ------

// Which pages of a file are in memory (mincore), so a test can see from
// where in the file the server has read since they were dropped.
class page_residency {
 public:
  explicit page_residency(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw std::runtime_error("cannot open " + path);
    size_ = static_cast<size_t>(st.st_size);
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  }
  ~page_residency() {
    ::munmap(map_, size_);
    ::close(fd_);
  }
  page_residency(const page_residency&) = delete;
  page_residency& operator=(const page_residency&) = delete;

  // Drops the file's pages; dirty ones (the file was just written) only go
  // once they are on disk.
  void drop() {
    ::fdatasync(fd_);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  }
  // Whether the page holding byte `offset` is in memory.
  bool resident(uint64_t offset) {
    const size_t start = static_cast<size_t>(offset) / page_ * page_;
    unsigned char in_core = 0;
    ::mincore(static_cast<char*>(map_) + start, 1, &in_core);
    return (in_core & 1) != 0;
  }
  // How many pages of [from, to) are in memory.
  size_t resident_between(uint64_t from, uint64_t to) {
    size_t count = 0;
    for (uint64_t offset = from; offset < to; offset += page_) count += resident(offset) ? 1 : 0;
    return count;
  }

 private:
  int fd_ = -1;
  void* map_ = nullptr;
  size_t size_ = 0;
  size_t page_ = 4096;
};

// ---- The test ----------------------------------------------------------

class PlayerWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    // The real player backend and its interface, as the build made them.
    root.add_launcher(/*with_window_module=*/true);
    root.add_backend(TAMSEL_BUILD_DIR "/server/main.so");
    fs::copy(TAMSEL_BUILD_DIR "/server/web", root.server_dir() + "/web",
             fs::copy_options::recursive);
    music = root.path() + "/music";
    make_music(music);
    root.write_standard_config(
        port, "MUSIC_DIR = \"" + music + "\"\nINDEX_DIR = \"" + root.path() + "/index\"\n");
    env = home_environment(root.path() + "/home");
    env["DISPLAY"] = x.display();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["NO_AT_BRIDGE"] = "1";
  }

  std::unique_ptr<launcher_process> start() {
    process_options options;
    options.program = root.launcher();
    options.env = env;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["GDK_BACKEND"] = std::nullopt;
    options.env["PATH"] = root.path_env();
    return std::make_unique<launcher_process>(options);
  }

  command_result playerctl(std::vector<std::string> args) {
    if (!player.empty()) args.insert(args.begin(), "--player=" + player);
    args.insert(args.begin(), "playerctl");
    return run(args, env, 10s);
  }
  bool playerctl_says(const std::vector<std::string>& args, const std::string& expected) {
    return eventually([&] { return playerctl(args).output == expected; }, 10s, 50ms);
  }
  double position() {
    const command_result r = playerctl({"position"});
    return r.status == 0 && !r.output.empty() ? std::atof(r.output.c_str()) : -1;
  }
  std::string mpris_property(const std::string& interface, const std::string& name) {
    const command_result r =
        run({"dbus-send", "--session", "--print-reply=literal",
             "--dest=org.mpris.MediaPlayer2." + player, "/org/mpris/MediaPlayer2",
             "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name},
            env, 10s);
    std::string value = r.output;
    const size_t start = value.find_first_not_of(" \t\n");
    if (start == std::string::npos) return "";
    value = value.substr(start);
    if (value.rfind("variant", 0) == 0) value = value.substr(7);
    const size_t first = value.find_first_not_of(" \t");
    return first == std::string::npos ? "" : value.substr(first);
  }

  xvfb_server x;
  x11_client display{x.display()};
  install_root root;
  session_bus bus{root.path()};
  uint16_t port = free_port();
  std::string music;
  env_changes env;
  std::string player;  // the MPRIS name playerctl knows it by
};

TEST_F(PlayerWindowTest, PlaysFromTheKeyboardAndAnswersTheDesktopsMediaControls) {
  auto launcher = start();
  const std::optional<x11_window> window = display.wait_for_window(kTitle, 30s);
  ASSERT_TRUE(window) << launcher->stderr_text();

  // The songs list shows the three songs of the folder, once scanned.
  ASSERT_TRUE(eventually(
      [&] {
        return songs_row_shows_text(display, *window, 0) &&
               songs_row_shows_text(display, *window, 2);
      },
      60s, 50ms))
      << "the songs list never showed the library; stderr: " << launcher->stderr_text();
  EXPECT_TRUE(songs_row_shows_text(display, *window, 1));
  EXPECT_FALSE(songs_row_shows_text(display, *window, 3)) << "a fourth song in a library of three";

  // Nothing plays yet, so there is no MPRIS player on the bus.
  EXPECT_EQ(run({"playerctl", "--list-all"}, env).output, "");

  // A real key press: the window gets the focus, as a window manager gives
  // it, and Space goes to it through the X server.
  ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(*window)}, env).status, 0);
  ASSERT_EQ(run({"xdotool", "key", "space"}, env).status, 0);

  ASSERT_TRUE(eventually(
      [&] {
        player = run({"playerctl", "--list-all"}, env).output;
        return player.rfind("org.tamsel.Player", 0) == 0;
      },
      20s, 50ms))
      << "MPRIS players: " << player;
  EXPECT_EQ(player.find('\n'), std::string::npos) << "one player: " << player;
  EXPECT_EQ(mpris_property("org.mpris.MediaPlayer2", "Identity"), kTitle);
  EXPECT_TRUE(playerctl_says({"status"}, "Playing"));
  EXPECT_TRUE(playerctl_says({"metadata", "title"}, kFirstTitle));

  // A seek far into the long first song makes the web view ask the server
  // for the bytes from there (a Range request). The evidence is the page
  // cache: with the file's pages dropped just before the seek, the page at
  // the target offset comes back while the 4 MiB that lie 4 to 8 MiB before
  // it stay out, so the server's read began at the target. (The web view's
  // own download from the front is tens of MiB behind at that moment.)
  {
    page_residency pages(music + "/" + kFirstTitle + ".wav");
    constexpr int kTarget = kLongSeconds - 20;
    const uint64_t target = kWavHeader + kTarget * kWavBytesPerSecond;
    const uint64_t gap_from = target - 8 * 1024 * 1024, gap_to = target - 4 * 1024 * 1024;
    pages.drop();
    const bool can_drop = !pages.resident(target);
    ASSERT_EQ(playerctl({"position", std::to_string(kTarget) + "+"}).status, 0);
    EXPECT_TRUE(eventually([&] { return position() >= kTarget - 1; }, 10s, 50ms))
        << "position after the seek: " << position();
    if (can_drop) {
      size_t gap_pages = 0;
      const bool read_at_target = eventually(
          [&] {
            if (!pages.resident(target)) return false;
            gap_pages = pages.resident_between(gap_from, gap_to);
            return true;
          },
          10s, 50ms);
      EXPECT_TRUE(read_at_target) << "the server never read the bytes at the seek target";
      EXPECT_EQ(gap_pages, 0u) << "the bytes before the target were read too: no Range request";
    } else {
      // On tmpfs a file's pages cannot be dropped: the seek is still checked
      // through the position above, but the Range request cannot be seen.
      std::cout << "[   NOTE   ] this file system keeps the file's pages, so the seek's Range "
                   "request is not observed\n";
    }
  }

  EXPECT_EQ(playerctl({"pause"}).status, 0);
  EXPECT_TRUE(playerctl_says({"status"}, "Paused"));
  EXPECT_EQ(playerctl({"play"}).status, 0);
  EXPECT_TRUE(playerctl_says({"status"}, "Playing"));

  // Next and back again (within the first seconds of a song, "previous"
  // goes to the song before rather than to the start of this one).
  EXPECT_EQ(playerctl({"next"}).status, 0);
  EXPECT_TRUE(playerctl_says({"metadata", "title"}, kSecondTitle));
  EXPECT_EQ(playerctl({"previous"}).status, 0);
  EXPECT_TRUE(playerctl_says({"metadata", "title"}, kFirstTitle));
  EXPECT_TRUE(playerctl_says({"status"}, "Playing"));

  // Closing the window ends the launcher quietly, music playing or not.
  ASSERT_TRUE(display.send_delete_window(*window));
  EXPECT_EQ(launcher->wait_exit(20s), 0) << launcher->stderr_text();
}

}  // namespace
}  // namespace tamsel::test
