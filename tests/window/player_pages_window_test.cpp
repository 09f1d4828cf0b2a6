// The player's pages in the real window: Preferences, Playlists, the
// history views, Folders and the lyrics panel, each driven the way a user
// does (xdotool's clicks and keys through an Xvfb display of the test's
// own), checked through the backend's API for what a page saved and by
// reading the window back for what it shows. The launcher runs with the
// window module and the player backend, over a music folder the test makes
// with GStreamer's encoders; the engine plays into a synchronised fakesink.
//
// Where things are drawn in the 1240x820 window (the sidebar's links, a
// page's buttons) is the interface's layout (server/web/app.css): change
// the positions below with it. A failing test leaves a picture of the
// window in the test's temporary folder (its name is in the failure).
#include <sys/prctl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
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
using json = nlohmann::json;

const std::string kTitle = "Tamsel Music Player";

// ---- The music folder -------------------------------------------------

// "A Long Tone.wav" (silence, untagged, first in the songs list) has synced
// lyrics beside it; two short FLAC tones of the genre "Rock" are in a folder
// of their own.
constexpr int kLongSeconds = 120;
const char* const kLongTitle = "A Long Tone";
const char* const kAlbumFolder = "Fixture Album";
const char* const kFolderFirstTitle = "Second Tone";
const char* const kGenre = "Rock";

void encode(const std::vector<std::string>& pipeline) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  argv.insert(argv.end(), pipeline.begin(), pipeline.end());
  if (run_tool(argv, {}, 60s).status != 0) {
    throw std::runtime_error("gst-launch-1.0 failed for " + pipeline.back());
  }
}

void make_music(const std::string& dir) {
  fs::create_directories(dir + "/" + kAlbumFolder);
  encode({"audiotestsrc", "wave=silence",
          "num-buffers=" + std::to_string(kLongSeconds * 44100 / 1024), "!",
          "audio/x-raw,format=S16LE,channels=2,rate=44100", "!", "wavenc", "!", "filesink",
          "location=" + dir + "/" + kLongTitle + ".wav"});
  std::ofstream(dir + "/" + kLongTitle + ".lrc") << "[00:00.00]The first line\n"
                                                    "[00:40.00]The second line\n"
                                                    "[01:20.00]The third line\n";
  int number = 1;
  for (const char* title : {"Second Tone", "Third Tone"}) {
    ++number;
    const std::string tags =
        std::string("tags=\"title=\\\"") + title +
        "\\\",artist=\\\"Fixture Band\\\",album=\\\"Fixture Album\\\",genre=\\\"" + kGenre +
        "\\\",track-number=(uint)" + std::to_string(number) + "\"";
    encode({"audiotestsrc", "num-buffers=345", "freq=" + std::to_string(220 * number), "!",
            "audioconvert", "!", "taginject", tags, "!", "flacenc", "!", "filesink",
            "location=" + dir + "/" + kAlbumFolder + "/0" + std::to_string(number) + ".flac"});
  }
}

// ---- Where the page draws things (1240x820) ----------------------------

struct point {
  int x, y;
};
// The sidebar's links.
constexpr point kSongsLink{80, 94};
constexpr point kFoldersLink{80, 294};
constexpr point kPreferencesLink{80, 334};
constexpr point kPlaylistsLink{80, 390};
constexpr point kRecentlyPlayedLink{80, 470};
constexpr point kFavouritesLink{80, 550};

// Preferences: the first folder's path, the ReplayGain mode's label and menu.
constexpr point kFolderRow{296, 224};
constexpr point kModeLabel{275, 394};
constexpr point kModeBox{392, 376};
constexpr point kModeText{405, 386};  // the menu's text, inside its border
// Playlists: "New playlist", the dialog's label, the first card.
constexpr point kPlaylistsTitle{260, 92};
constexpr point kNewPlaylist{796, 92};
// "New smart playlist"; where the rule form's title is (higher when the
// form grows a line for an error, lower in the form of a playlist made, which
// has no name field) and the box the form is drawn in.
constexpr point kNewSmartPlaylist{972, 92};
constexpr point kRuleFormTitle{390, 170};
// A smart playlist's page: "Edit rule", the first song's title.
constexpr point kEditRule{972, 165};
constexpr point kSmartFirstRow{320, 219};
constexpr int kRuleFormLeft = 362, kRuleFormTop = 110, kRuleFormWidth = 516, kRuleFormHeight = 600;
constexpr point kDialogLabel{420, 380};
constexpr point kFirstCard{260, 140};
// A song's menu opened at the first row: the second item's text, the items' height.
constexpr point kPlaylistsMenuItem{418, 259};
constexpr int kMenuItemHeight = 33;
// The songs list's first row (its title, its heart); a history view's first title.
constexpr point kFirstSongRow{400, 204};
constexpr point kFirstHeart{1136, 204};
constexpr point kHistoryTitle{320, 184};
// Folders: the music folder, the folder inside it, Play.
constexpr point kFolderTop{272, 180};
constexpr point kFolderInside{272, 215};
constexpr point kFolderPlay{732, 165};
// The songs list's header: the columns menu's button, and the plays cell of
// its first row once shown.
constexpr int kRowHeight = 44;
constexpr point kColumnsButton{294, 163};
constexpr point kTitleCell{320, 204};
constexpr point kPlaysCell{1100, 204};
constexpr point kPlaysHeader{1108, 163};
// The now-playing bar's lyrics button; the lyrics panel's lines.
constexpr point kLyricsToggle{1160, 776};
constexpr uint32_t kMarkedLine = 0x1f253a;
constexpr int kLyricsLines[] = {96, 129, 162};
constexpr int kLyricsLeft = 930, kLyricsTop = 50, kLyricsWidth = 300, kLyricsHeight = 400;

// Whether the rectangle holds text: pixels far brighter than the dark theme
// (a column header's faint text is less bright: `red_above` 0x50).
bool shows_text(x11_client& display, x11_window window, int x, int y, int width, int height,
                uint32_t red_above = 0x80) {
  const std::vector<uint32_t> colours = display.pixels(window, x, y, width, height);
  return std::any_of(colours.begin(), colours.end(),
                     [&](uint32_t colour) { return (colour >> 16 & 0xff) > red_above; });
}

// ---- The fixture -------------------------------------------------------

class PlayerPagesWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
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

  void TearDown() override {
    if (HasFailure() && window) {
      const std::string picture = testing::TempDir() + "tamsel-" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name() +
                                  ".ppm";
      if (display.save_ppm(*window, picture))
        std::cerr << "the window as it was: " << picture << "\n";
    }
    if (launcher) {
      if (window) display.send_delete_window(*window);
      launcher->wait_exit(20s);
    }
  }

  // Starts the launcher and waits until its window shows the scanned
  // library (the songs list's three rows).
  void start() {
    process_options options;
    options.program = root.launcher();
    options.env = env;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["GDK_BACKEND"] = std::nullopt;
    options.env["PATH"] = root.path_env();
    launcher = std::make_unique<launcher_process>(options);
    window = display.wait_for_window(kTitle, 30s);
    ASSERT_TRUE(window) << launcher->stderr_text();
    ASSERT_TRUE(eventually(
        [&] {
          const json library = api("/api/library");
          return library.is_object() && library["tracks"] == 3 && library["scanning"] == false;
        },
        60s, 50ms))
        << "the library was never scanned; stderr: " << launcher->stderr_text();
    // The list shows it (a song kept as current from before is drawn in
    // the accent's colour, so two rows are looked at).
    ASSERT_TRUE(eventually(
        [&] {
          return songs_row_shows_text(display, *window, 0) ||
                 songs_row_shows_text(display, *window, 1);
        },
        30s, 50ms))
        << "the songs list never showed the library";
    // The focus, as a window manager gives it, so keys go to the page.
    ASSERT_EQ(
        run_tool({"xdotool", "windowfocus", "--sync", std::to_string(*window)}, env, 10s).status,
        0);
  }

  // Closes the window as the window manager does; the launcher ends.
  void stop() {
    ASSERT_TRUE(display.send_delete_window(*window));
    EXPECT_EQ(launcher->wait_exit(20s), 0) << launcher->stderr_text();
    launcher.reset();
    ASSERT_TRUE(display.wait_until_gone(*window, 10s));
    window.reset();
  }

  void click(point at, int button = 1) { ASSERT_TRUE(display.click(*window, at.x, at.y, button)); }
  // Presses one key (an X keysym name) in the focused window.
  int key(const std::string& name) { return run_tool({"xdotool", "key", name}, env, 10s).status; }
  void keys(const std::vector<std::string>& names) {
    for (const std::string& name : names) ASSERT_EQ(key(name), 0) << name;
  }
  void type(const std::string& text) {
    ASSERT_EQ(run_tool({"xdotool", "type", "--delay", "20", text}, env, 20s).status, 0);
  }
  bool text_at(int x, int y, int width, int height, uint32_t red_above = 0x80) {
    return shows_text(display, *window, x, y, width, height, red_above);
  }

  // Which pixels of the rectangle are text (bright), whatever the row's
  // background (a selected row is lighter).
  std::vector<bool> text_mask(int x, int y, int width, int height) {
    std::vector<bool> mask;
    for (const uint32_t colour : display.pixels(*window, x, y, width, height)) {
      mask.push_back((colour >> 16 & 0xff) > 0x80);
    }
    return mask;
  }

  // The songs list: the title and the plays of a row, as text masks; the
  // Plays column's header (faint text).
  std::vector<bool> title_of_row(int row) {
    return text_mask(kTitleCell.x, kTitleCell.y + kRowHeight * row - 8, 200, 17);
  }
  std::vector<bool> plays_of_row(int row) {
    return text_mask(kPlaysCell.x, kPlaysCell.y + kRowHeight * row - 6, 34, 13);
  }
  bool shows_plays_header() {
    return text_at(kPlaysHeader.x - 20, kPlaysHeader.y - 6, 50, 13, 0x50);
  }
  // Both rows show a count, and not the same figure.
  bool plays_differ(int a, int b) {
    const std::vector<bool> first = plays_of_row(a), second = plays_of_row(b);
    return std::count(first.begin(), first.end(), true) > 0 &&
           std::count(second.begin(), second.end(), true) > 0 && first != second;
  }
  // Each line of the .lrc file shows in the lyrics panel.
  bool shows_lyrics_lines() {
    return std::all_of(std::begin(kLyricsLines), std::end(kLyricsLines),
                       [&](int y) { return text_at(kLyricsLeft + 13, y - 6, 150, 13); });
  }

  // GET `target` from the backend, as JSON (null when it failed).
  json api(const std::string& target) {
    const http_reply reply = http_get(port, target);
    if (reply.status != 200) return nullptr;
    return json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  }
  // The middle row of the lyrics panel's marked line (its band tinted with
  // the accent, #1f253a over the panel), or nullopt unless there is exactly
  // one such band of a line's height.
  std::optional<int> marked_line() {
    const std::vector<uint32_t> colours =
        display.pixels(*window, kLyricsLeft, kLyricsTop, kLyricsWidth, kLyricsHeight);
    if (colours.empty()) return std::nullopt;
    const auto near = [](uint32_t colour, uint32_t want) {
      for (int shift : {16, 8, 0}) {
        const int got = static_cast<int>(colour >> shift & 0xff);
        if (std::abs(got - static_cast<int>(want >> shift & 0xff)) > 4) return false;
      }
      return true;
    };
    std::vector<std::pair<int, int>> bands;  // [first, last] rows
    for (int row = 0; row < kLyricsHeight; ++row) {
      // Left of any text, inside the band's rounded corners.
      if (!near(colours[static_cast<size_t>(row * kLyricsWidth + 10)], kMarkedLine)) continue;
      if (!bands.empty() && bands.back().second == row - 1) {
        bands.back().second = row;
      } else {
        bands.emplace_back(row, row);
      }
    }
    if (bands.size() != 1) return std::nullopt;
    const auto [first, last] = bands.front();
    if (last - first < 16 || last - first > 48) return std::nullopt;
    return kLyricsTop + (first + last) / 2;
  }
  std::string playing_title() {
    return run_tool({"playerctl", "--player=tamsel", "metadata", "title"}, env, 10s).output;
  }

  xvfb_server x;
  x11_client display{x.display()};
  install_root root;
  session_bus bus{root.path()};
  uint16_t port = free_port();
  std::string music;
  env_changes env;
  std::unique_ptr<launcher_process> launcher;
  std::optional<x11_window> window;
};

// Preferences lists the music folder, saves a change of ReplayGain's mode
// at once (the settings API says so), and shows the change again after a
// restart, read from the user's settings file.
TEST_F(PlayerPagesWindowTest, PreferencesShowTheFolderAndKeepAChangeAcrossARestart) {
  start();
  click(kPreferencesLink);
  ASSERT_TRUE(
      eventually([&] { return text_at(kFolderRow.x, kFolderRow.y - 6, 400, 13); }, 10s, 50ms))
      << "no music folder in the list";
  json settings = api("/api/settings");
  ASSERT_EQ(settings["settings"]["MUSIC_DIRS"]["value"], json::array({music}));
  ASSERT_EQ(settings["settings"]["REPLAYGAIN"]["value"], "auto");
  // The label gives the menu the focus (its ring shows); Up picks the mode
  // before "auto".
  const std::vector<uint32_t> unfocused = display.pixels(*window, kModeBox.x, kModeBox.y, 400, 36);
  click(kModeLabel);
  ASSERT_TRUE(eventually(
      [&] { return display.pixels(*window, kModeBox.x, kModeBox.y, 400, 36) != unfocused; }, 10s,
      50ms));
  const std::vector<uint32_t> before = display.pixels(*window, kModeText.x, kModeText.y, 350, 16);
  keys({"Up"});
  ASSERT_TRUE(
      eventually([&] { return api("/api/settings")["settings"]["REPLAYGAIN"]["value"] == "album"; },
                 10s, 50ms))
      << api("/api/settings").dump();
  std::vector<uint32_t> changed;
  ASSERT_TRUE(eventually(
      [&] {
        changed = display.pixels(*window, kModeText.x, kModeText.y, 350, 16);
        return !changed.empty() && changed != before;
      },
      10s, 50ms))
      << "the menu does not show the mode chosen";

  stop();
  start();
  EXPECT_EQ(api("/api/settings")["settings"]["REPLAYGAIN"]["value"], "album");
  click(kPreferencesLink);
  ASSERT_TRUE(
      eventually([&] { return text_at(kFolderRow.x, kFolderRow.y - 6, 400, 13); }, 10s, 50ms));
  EXPECT_TRUE(eventually(
      [&] { return display.pixels(*window, kModeText.x, kModeText.y, 350, 16) == changed; }, 10s,
      50ms))
      << "after a restart the page does not show the mode saved";
}

// A playlist made on the Playlists page through the page's own dialog
// (Escape cancels it and gives the focus back to the button; Enter makes
// the playlist), a song added to it from the songs list's menu, and the
// Playlists page shows it.
TEST_F(PlayerPagesWindowTest, APlaylistIsMadeFromThePageAndASongAddedToIt) {
  start();
  click(kPlaylistsLink);
  ASSERT_TRUE(eventually([&] { return text_at(kPlaylistsTitle.x, kPlaylistsTitle.y - 6, 120, 13); },
                         10s, 50ms));
  click(kNewPlaylist);
  ASSERT_TRUE(
      eventually([&] { return text_at(kDialogLabel.x, kDialogLabel.y - 6, 200, 13); }, 10s, 50ms))
      << "no dialog asked for the name";
  type("Not this one");
  keys({"Escape"});
  ASSERT_TRUE(
      eventually([&] { return !text_at(kDialogLabel.x, kDialogLabel.y - 6, 200, 13); }, 10s, 50ms))
      << "Escape did not close the dialog";
  // The focus is back on "New playlist": Enter opens the dialog again.
  keys({"Return"});
  ASSERT_TRUE(
      eventually([&] { return text_at(kDialogLabel.x, kDialogLabel.y - 6, 200, 13); }, 10s, 50ms))
      << "the focus did not go back to the button";
  type("Road <b>Trip</b>");
  keys({"Return"});
  json lists;
  ASSERT_TRUE(eventually(
      [&] {
        lists = api("/api/playlists")["playlists"];
        return lists.is_array() && !lists.empty();
      },
      10s, 50ms));
  ASSERT_EQ(lists.size(), 1U) << lists.dump();
  EXPECT_EQ(lists[0]["name"], "Road <b>Trip</b>");
  EXPECT_EQ(lists[0]["entries"], 0);
  const std::string id = std::to_string(lists[0]["id"].get<int64_t>());

  // The first song's menu: "Add to playlist…" (the second item beginning
  // with "a"), then the playlist, below "New playlist…".
  click(kSongsLink);
  ASSERT_TRUE(eventually([&] { return songs_row_shows_text(display, *window, 0); }, 10s, 50ms));
  click(kFirstSongRow, 3);
  keys({"a", "a", "Return"});
  // The second menu is up (fetching the playlists first) once its second
  // item shows where the first menu's second was and nothing shows where
  // the first menu's third was.
  ASSERT_TRUE(eventually(
      [&] {
        return text_at(kPlaylistsMenuItem.x, kPlaylistsMenuItem.y - 6, 120, 13) &&
               !text_at(kPlaylistsMenuItem.x, kPlaylistsMenuItem.y + kMenuItemHeight - 6, 120, 13);
      },
      10s, 50ms))
      << "the menu of playlists never showed";
  keys({"Down", "Return"});
  ASSERT_TRUE(eventually([&] { return api("/api/playlists/" + id)["entries"] == 1; }, 10s, 50ms))
      << api("/api/playlists/" + id).dump();
  EXPECT_EQ(api("/api/playlists/" + id + "/tracks")["tracks"][0]["title"], kLongTitle);

  click(kPlaylistsLink);
  EXPECT_TRUE(eventually([&] { return text_at(kFirstCard.x, kFirstCard.y, 180, 40); }, 10s, 50ms))
      << "the Playlists page does not show the playlist";
}

// A smart playlist made through the rule form of the Playlists page: a
// value the backend refuses shows its message in the form, which stays open
// and makes nothing; once corrected, Enter makes the playlist, whose rule
// holds only the fields filled and whose songs are the genre's.
TEST_F(PlayerPagesWindowTest, ASmartPlaylistIsMadeThroughTheRuleForm) {
  start();
  const json genre_songs = api(std::string("/api/tracks/ids?genre=") + kGenre)["ids"];
  ASSERT_EQ(genre_songs.size(), 2U) << genre_songs.dump();
  click(kPlaylistsLink);
  ASSERT_TRUE(eventually([&] { return text_at(kPlaylistsTitle.x, kPlaylistsTitle.y - 6, 120, 13); },
                         10s, 50ms));
  // The form's title shows; the backend's message is the one text in the
  // danger colour (#ff8a80) inside the form.
  const auto shows_form = [&] { return text_at(kRuleFormTitle.x, kRuleFormTitle.y - 30, 160, 60); };
  const auto shows_error = [&] {
    const std::vector<uint32_t> colours =
        display.pixels(*window, kRuleFormLeft, kRuleFormTop, kRuleFormWidth, kRuleFormHeight);
    return std::any_of(colours.begin(), colours.end(), [](uint32_t colour) {
      const int red = colour >> 16 & 0xff, green = colour >> 8 & 0xff;
      return red > 0x90 && red > green + 0x40;
    });
  };
  click(kNewSmartPlaylist);
  ASSERT_TRUE(eventually(shows_form, 10s, 50ms)) << "no rule form";
  // The name, the genre, the artist left empty, a year that is no number.
  type(kGenre);
  keys({"Tab"});
  type(kGenre);
  keys({"Tab", "Tab"});
  type("199x");
  EXPECT_FALSE(shows_error()) << "an error before the form was sent";
  keys({"Return"});
  EXPECT_TRUE(eventually(shows_error, 10s, 50ms))
      << "the backend's message does not show in the form";
  EXPECT_TRUE(shows_form()) << "the form closed";
  EXPECT_EQ(api("/api/playlists")["playlists"], json::array());

  // The year taken out again: the rule is the genre alone.
  keys({"BackSpace", "BackSpace", "BackSpace", "BackSpace", "Return"});
  json lists;
  ASSERT_TRUE(eventually(
      [&] {
        lists = api("/api/playlists")["playlists"];
        return lists.is_array() && !lists.empty();
      },
      10s, 50ms));
  ASSERT_EQ(lists.size(), 1U) << lists.dump();
  EXPECT_EQ(lists[0]["name"], kGenre);
  EXPECT_EQ(lists[0]["smart"], true);
  // (The backend names the default order.)
  EXPECT_EQ(lists[0]["rule"], json({{"genre", kGenre}, {"order", "artist"}}));
  const std::string id = std::to_string(lists[0]["id"].get<int64_t>());
  json ids = api("/api/playlists/" + id + "/tracks/ids")["ids"];
  ASSERT_TRUE(ids.is_array()) << ids.dump();
  std::sort(ids.begin(), ids.end());
  json expected = genre_songs;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(eventually([&] { return !shows_form(); }, 10s, 50ms)) << "the form stayed open";

  // The page made shows the playlist's songs; its "Edit rule" opens the
  // form filled with the rule (the genre focused): an artist added keeps the
  // genre, and no song matches any more.
  ASSERT_TRUE(eventually([&] { return text_at(kSmartFirstRow.x, kSmartFirstRow.y - 6, 200, 13); },
                         10s, 50ms))
      << "the smart playlist's page shows no song";
  click(kEditRule);
  ASSERT_TRUE(eventually(shows_form, 10s, 50ms)) << "Edit rule opened no form";
  keys({"Tab"});
  type("Nobody");
  keys({"Return"});
  ASSERT_TRUE(
      eventually([&] { return api("/api/playlists/" + id)["rule"].contains("artist"); }, 10s, 50ms))
      << api("/api/playlists/" + id).dump();
  EXPECT_EQ(api("/api/playlists/" + id)["rule"],
            json({{"genre", kGenre}, {"artist", "Nobody"}, {"order", "artist"}}));
  EXPECT_EQ(api("/api/playlists/" + id + "/tracks/ids")["ids"], json::array());
  EXPECT_TRUE(eventually([&] { return !shows_form(); }, 10s, 50ms)) << "the form stayed open";
  EXPECT_TRUE(eventually([&] { return !text_at(kSmartFirstRow.x, kSmartFirstRow.y - 6, 200, 13); },
                         10s, 50ms))
      << "the page still lists songs";
}

// A heart clicked in the songs list makes the song a favourite, and the
// Favourites page lists it.
TEST_F(PlayerPagesWindowTest, AHeartClickedShowsTheSongAmongTheFavourites) {
  start();
  ASSERT_EQ(api("/api/favourites/tracks")["ids"], json::array());
  click(kFirstHeart);
  ASSERT_TRUE(
      eventually([&] { return api("/api/favourites/tracks")["ids"].size() == 1; }, 10s, 50ms))
      << api("/api/favourites/tracks").dump();
  click(kFavouritesLink);
  EXPECT_TRUE(
      eventually([&] { return text_at(kHistoryTitle.x, kHistoryTitle.y - 6, 200, 13); }, 10s, 50ms))
      << "the Favourites page does not list the song";
  EXPECT_EQ(api("/api/history/favourites")["tracks"][0]["title"], kLongTitle);
}

// Folders shows the music folder and, inside it, the album's folder;
// Play there plays the folder's songs, and once the first has been heard
// to its end Recently played lists it.
TEST_F(PlayerPagesWindowTest, AFolderPlaysAndItsSongShowsAsRecentlyPlayed) {
  start();
  click(kFoldersLink);
  ASSERT_TRUE(
      eventually([&] { return text_at(kFolderTop.x, kFolderTop.y - 6, 200, 13); }, 10s, 50ms))
      << "no music folder among the folders";
  click(kFolderTop);
  ASSERT_TRUE(
      eventually([&] { return text_at(kFolderTop.x, kFolderInside.y - 6, 200, 13); }, 10s, 50ms))
      << "the music folder shows no folder inside";
  click(kFolderInside);
  click(kFolderPlay);
  EXPECT_TRUE(eventually([&] { return playing_title() == kFolderFirstTitle; }, 10s, 50ms))
      << "playing: " << playing_title();
  // Its eight seconds heard, the song counts as played.
  ASSERT_TRUE(eventually([&] { return api("/api/history/played")["total"] == 1; }, 30s, 100ms))
      << api("/api/history/played").dump();
  EXPECT_EQ(api("/api/history/played")["tracks"][0]["title"], kFolderFirstTitle);
  click(kRecentlyPlayedLink);
  EXPECT_TRUE(
      eventually([&] { return text_at(kHistoryTitle.x, kHistoryTitle.y - 6, 200, 13); }, 10s, 50ms))
      << "Recently played does not list the song";
}

// The lyrics panel shows the .lrc file's lines beside the playing song and
// marks the line of the moment, which moves down as the song goes on (here
// by seeks from the desktop's media controls).
TEST_F(PlayerPagesWindowTest, TheLyricsPanelMarksTheLineOfTheMoment) {
  start();
  ASSERT_EQ(key("space"), 0);  // plays the songs list from its first song
  ASSERT_TRUE(eventually([&] { return playing_title() == kLongTitle; }, 10s, 50ms));
  click(kLyricsToggle);
  std::optional<int> marked;
  ASSERT_TRUE(eventually([&] { return (marked = marked_line()).has_value(); }, 10s, 50ms))
      << "no line marked in the lyrics panel";
  // The file's three lines, the first of them marked.
  EXPECT_TRUE(shows_lyrics_lines());
  const int first = *marked;
  EXPECT_LT(first, kLyricsLines[1] - 10);
  for (const char* second : {"45", "85"}) {
    const int before = *marked;
    ASSERT_EQ(run_tool({"playerctl", "--player=tamsel", "position", second}, env, 10s).status, 0);
    ASSERT_TRUE(eventually(
        [&] {
          marked = marked_line();
          return marked && *marked > before;
        },
        10s, 50ms))
        << "the mark did not move down after a seek to " << second << " s";
  }
  EXPECT_GT(*marked, first);
}

// The songs list's header menu adds the Plays column (kept for the next
// start), which shows a song's plays; its header sorts the list by them,
// the most played first.
TEST_F(PlayerPagesWindowTest, TheSongsListShowsPlaysAndSortsByThem) {
  start();
  const std::vector<bool> second_title = title_of_row(1);
  // The second song (double-clicked) heard to its end: one play; then the
  // third plays, and is stopped.
  ASSERT_TRUE(display.click(*window, kFirstSongRow.x, kFirstSongRow.y + kRowHeight, 1));
  ASSERT_EQ(run_tool({"xdotool", "click", "--repeat", "2", "1"}, env, 10s).status, 0);
  ASSERT_TRUE(eventually([&] { return playing_title() == kFolderFirstTitle; }, 10s, 50ms));
  ASSERT_TRUE(eventually([&] { return api("/api/history/played")["total"] == 1; }, 30s, 100ms));
  ASSERT_EQ(run_tool({"playerctl", "--player=tamsel", "stop"}, env, 10s).status, 0);
  ASSERT_NE(second_title, title_of_row(0));
  EXPECT_FALSE(shows_plays_header()) << "a Plays column before it was chosen";

  // The header's menu: "Plays" (the item beginning with "p") is checked.
  click(kColumnsButton);
  keys({"p", "Return"});
  ASSERT_TRUE(eventually([&] { return shows_plays_header(); }, 10s, 50ms)) << "no Plays column";
  // The counts: 0 for the first song, 1 (another figure) for the second.
  EXPECT_TRUE(eventually([&] { return plays_differ(0, 1); }, 10s, 50ms))
      << "the Plays column does not tell the played song from the others";

  // Its header sorts by plays, the most played first.
  click(kPlaysHeader);
  EXPECT_TRUE(eventually([&] { return title_of_row(0) == second_title; }, 10s, 50ms))
      << "the most played song is not first";

  // The column and the order are kept for the next start.
  stop();
  start();
  EXPECT_TRUE(shows_plays_header()) << "the Plays column was not kept";
  EXPECT_TRUE(eventually([&] { return title_of_row(0) == second_title; }, 10s, 50ms))
      << "the order by plays was not kept";
}

}  // namespace
}  // namespace tamsel::test
