// The bundled player in the real window, end to end: the launcher with the
// window module and the player backend, on an Xvfb display and a D-Bus
// session bus of the test's own, over a music folder the test makes with
// GStreamer's encoders. A real key press (xdotool) starts the music in the
// backend's engine (its output a synchronised fakesink: the machine may have
// no sound), and a real MPRIS client (playerctl) drives it the way media keys
// and the desktop's media controls do; the page's now-playing bar shows
// each song, whoever started it.
//
// The page plays no media itself, so the web view registers no MPRIS player
// of its own (WebKitGTK 2.50's appears only once media plays, with an empty
// DesktopEntry, no SetPosition and a relative Seek taken as absolute): the
// backend's is the only one, there from start-up.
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

#include "desktop_tools.h"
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

// ---- The music folder -------------------------------------------------

// The first song is long, untagged WAV named after its title; the others
// are short, tagged FLAC tones.
constexpr int kLongSeconds = 120;
const char* const kFirstTitle = "First Tone";
const char* const kSecondTitle = "Second Tone";
const char* const kThirdTitle = "Third Tone";

void encode(const std::vector<std::string>& pipeline) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  argv.insert(argv.end(), pipeline.begin(), pipeline.end());
  const command_result r = run_tool(argv, {}, 60s);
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
    root.write_standard_config(port, "MUSIC_DIR = \"" + music + "\"\nINDEX_DIR = \"" + root.path() +
                                         "/index\"\nDATA_DIR = \"" + root.path() +
                                         "/data\"\nAUDIO_OUTPUT = \"fakesink sync=true\"\n");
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
    return run_tool(args, env, 10s);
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
        run_tool({"dbus-send", "--session", "--print-reply=literal",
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

  // Nothing plays yet, and the player is on the bus already: the backend's,
  // the only one, with its desktop entry.
  EXPECT_EQ(run_tool({"playerctl", "--list-all"}, env).output, "tamsel");
  player = "tamsel";
  EXPECT_EQ(mpris_property("org.mpris.MediaPlayer2", "Identity"), kTitle);
  EXPECT_EQ(mpris_property("org.mpris.MediaPlayer2", "DesktopEntry"), "org.tamsel.Player");
  EXPECT_EQ(mpris_property("org.mpris.MediaPlayer2", "CanRaise"), "boolean true");
  EXPECT_TRUE(playerctl_says({"status"}, "Stopped"));
  // The bar says so ("Nothing playing").
  const std::vector<uint32_t> nothing_playing = now_playing_title_pixels(display, *window);
  ASSERT_FALSE(nothing_playing.empty());

  // A real key press: the window gets the focus, as a window manager gives
  // it, and Space goes to it through the X server. With nothing queued the
  // songs list plays from its first song.
  ASSERT_EQ(run_tool({"xdotool", "windowfocus", "--sync", std::to_string(*window)}, env).status, 0);
  ASSERT_EQ(run_tool({"xdotool", "key", "space"}, env).status, 0);
  EXPECT_TRUE(playerctl_says({"status"}, "Playing"));
  EXPECT_TRUE(playerctl_says({"metadata", "title"}, kFirstTitle));
  // The page shows the song: the bar's title is no longer "Nothing playing".
  std::vector<uint32_t> first_title;
  EXPECT_TRUE(eventually(
      [&] {
        first_title = now_playing_title_pixels(display, *window);
        return !first_title.empty() && first_title != nothing_playing;
      },
      10s, 50ms))
      << "the now-playing bar did not show the song";
  // Music plays, and no second player came up for it.
  EXPECT_TRUE(eventually(
      [&] {
        return run_tool({"playerctl", "--list-all"}, env).output == "tamsel";
      },
      2s, 50ms))
      << "another MPRIS player came up once music played";

  // Seeks: SetPosition to a place, and a relative Seek that is relative.
  ASSERT_EQ(playerctl({"position", "60"}).status, 0);
  EXPECT_TRUE(eventually([&] { return position() >= 59 && position() < 64; }, 10s, 50ms))
      << "position after SetPosition: " << position();
  ASSERT_EQ(playerctl({"position", "20+"}).status, 0);
  EXPECT_TRUE(eventually([&] { return position() >= 79 && position() < 85; }, 10s, 50ms))
      << "position after a relative seek: " << position();

  EXPECT_EQ(playerctl({"pause"}).status, 0);
  EXPECT_TRUE(playerctl_says({"status"}, "Paused"));
  EXPECT_EQ(playerctl({"play"}).status, 0);
  EXPECT_TRUE(playerctl_says({"status"}, "Playing"));

  // Next and back again (within the first seconds of a song, "previous"
  // goes to the song before rather than to the start of this one).
  EXPECT_EQ(playerctl({"next"}).status, 0);
  EXPECT_TRUE(playerctl_says({"metadata", "title"}, kSecondTitle));
  // The page follows a change made elsewhere: the bar shows another title.
  EXPECT_TRUE(eventually(
      [&] {
        const std::vector<uint32_t> now = now_playing_title_pixels(display, *window);
        return !now.empty() && now != first_title && now != nothing_playing;
      },
      10s, 50ms))
      << "the now-playing bar did not follow Next from the desktop";
  EXPECT_EQ(playerctl({"previous"}).status, 0);
  EXPECT_TRUE(playerctl_says({"metadata", "title"}, kFirstTitle));
  EXPECT_TRUE(playerctl_says({"status"}, "Playing"));
  EXPECT_EQ(run_tool({"playerctl", "--list-all"}, env).output, "tamsel");

  // Closing the window ends the launcher quietly, music playing or not.
  ASSERT_TRUE(display.send_delete_window(*window));
  EXPECT_EQ(launcher->wait_exit(20s), 0) << launcher->stderr_text();
}

}  // namespace
}  // namespace tamsel::test
