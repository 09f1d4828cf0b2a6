// The user's settings through the real backend: the file read at open (and
// a broken one survived), GET and PUT /api/settings as a table of good and
// bad values, and the folder browser, which never lists outside the home
// and mounted media and refuses every way out of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "api/settings_routes.h"
#include "audio_fixture.h"
#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends `body` to the settings endpoint with a JSON content type and returns the raw reply, so a
// caller can check the status of a refusal before parsing. The method defaults to PUT; passing
// "POST" checks that POST is handled the same way.
http_reply put_json(player_server& server, const std::string& body,
                    const std::string& method = "PUT") {
  return server.request(method, "/api/settings", "Content-Type: application/json\r\n", body);
}

TEST(PlayerSettingsFile, TheUsersFileWinsAtOpen) {
  temp_dir music, other, config;
  // The user's file names only `other` as the music folder, although the server is started on
  // `music`. The preamp is written as the integer -3, and it is expected back as the number -3.0.
  write_file(config.path() + "/settings.toml", "MUSIC_DIRS = [\"" + other.path() +
                                                   "\"]\nREPLAYGAIN = \"track\"\n"
                                                   "REPLAYGAIN_PREAMP = -3\n");
  // The third argument is configuration text that points SETTINGS_DIR at `config`, so
  // settings.toml is looked for there.
  player_server server(music.path(), "", "SETTINGS_DIR = \"" + config.path() + "\"\n");
  ASSERT_TRUE(server.wait_for_scan());
  // The library already uses the file's folder after the first scan, so the file is read before
  // the scan starts.
  EXPECT_EQ(server.get_json("/api/library")["music_dir"], other.path());
  const json settings = server.get_json("/api/settings");
  EXPECT_EQ(settings["file"], config.path() + "/settings.toml");
  // Each setting reports its effective value, the package's default and whether it came from the
  // user. The default here is the folder given to the server; the value is the file's.
  EXPECT_EQ(settings["settings"]["MUSIC_DIRS"],
            (json{{"value", {other.path()}}, {"default", {music.path()}}, {"user", true}}));
  EXPECT_EQ(settings["settings"]["REPLAYGAIN"]["value"], "track");
  EXPECT_EQ(settings["settings"]["REPLAYGAIN"]["default"], "auto");
  EXPECT_EQ(settings["settings"]["REPLAYGAIN_PREAMP"]["value"], -3.0);
  // A setting the file leaves out is not marked as the user's.
  EXPECT_EQ(settings["settings"]["AUDIO_OUTPUT"]["user"], false);
  EXPECT_EQ(settings["restart_needed"], false);
  EXPECT_EQ(settings["indexed_music_dirs"], json{other.path()});
  const json player = server.get_json("/api/player");
  EXPECT_EQ(player["replaygain"], (json{{"mode", "track"}, {"preamp", -3.0}}));
  // A good file is read without logging anything.
  EXPECT_TRUE(server.log_lines().empty());
}

TEST(PlayerSettingsFile, ABrokenFileCostsOneLineAndTheDefaults) {
  temp_dir music, config;
  const std::string path = config.path() + "/settings.toml";
  // The second line opens an array and never closes it, so the file as a whole cannot be parsed.
  write_file(path, "REPLAYGAIN = \"track\"\nREPLAYGAIN_PREAMP = [\n");
  player_server server(music.path(), "", "SETTINGS_DIR = \"" + config.path() + "\"\n");
  ASSERT_TRUE(server.wait_for_scan());
  const std::vector<std::string> lines = server.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can only match at the start, so this checks that the line begins with
  // the file's path and the failing line, 2.
  EXPECT_EQ(lines[0].rfind(path + ":2:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("kept as " + path + ".bad"), std::string::npos) << lines[0];
  EXPECT_EQ(read_file(path + ".bad"), "REPLAYGAIN = \"track\"\nREPLAYGAIN_PREAMP = [\n");
  // REPLAYGAIN is back at "auto" although the first line of the file was valid: a broken file is
  // dropped as a whole, not kept in part.
  EXPECT_EQ(server.get_json("/api/settings")["settings"]["REPLAYGAIN"]["value"], "auto");
  // A new choice makes a new file; the broken one stays as it was.
  EXPECT_EQ(put_json(server, R"({"REPLAYGAIN": "album"})").status, 200);
  // Saved strings are written with single quotes.
  EXPECT_NE(read_file(path).find("REPLAYGAIN = 'album'"), std::string::npos);
  EXPECT_EQ(read_file(path + ".bad"), "REPLAYGAIN = \"track\"\nREPLAYGAIN_PREAMP = [\n");
}

TEST(PlayerSettingsFile, AnOutputTheEngineCannotMakeFallsBackToThePackages) {
  temp_dir music, config;
  // A value that parses as TOML but names no sink the engine can build.
  write_file(config.path() + "/settings.toml", "AUDIO_OUTPUT = \"nosuchsink\"\n");
  player_server server(music.path(), "", "SETTINGS_DIR = \"" + config.path() + "\"\n");
  ASSERT_TRUE(server.wait_for_scan());
  const std::vector<std::string> lines = server.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"nosuchsink\" is not a GStreamer sink description"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("the package's AUDIO_OUTPUT is used"), std::string::npos) << lines[0];
  // The server still answers for the player, so a bad output is replaced rather than stopping
  // playback.
  EXPECT_EQ(server.get_json("/api/player").is_object(), true);  // playback runs
}

TEST(PlayerSettingsApi, ChangesAreCheckedSavedAndApplied) {
  temp_dir music, other, config;
  // A plain file, so that a MUSIC_DIRS entry naming it can be refused as not a folder.
  write_file(other.path() + "/a file", "x");
  // The "tamsel" subfolder does not exist yet; the first accepted change has to create it, since
  // the saved file is later read from there.
  player_server server(music.path(), "", "SETTINGS_DIR = \"" + config.path() + "/tamsel\"\n");
  ASSERT_TRUE(server.wait_for_scan());

  struct change_case {
    std::string body;
    int status;
    std::string error;  // a part of the message, for a refusal
  };
  // The cases run in order against one server, so accepted values pile up and each refusal must
  // leave them untouched. The final checks expect the last accepted value of each setting, e.g.
  // REPLAYGAIN "album" even after the mixed case that also tried "off". The entry for `other` ends
  // in "/" and is expected back without it.
  const change_case table[] = {
      {R"({"REPLAYGAIN": "album"})", 200, ""},
      {R"({"REPLAYGAIN": "loud"})", 400, "REPLAYGAIN: must be \"off\", \"track\", \"album\""},
      {R"({"REPLAYGAIN": 3})", 400, "REPLAYGAIN: must be a string"},
      {R"({"REPLAYGAIN_PREAMP": 6.5})", 200, ""},
      {R"({"REPLAYGAIN_PREAMP": 21})", 400, "REPLAYGAIN_PREAMP: must be a number of dB from -20"},
      {R"({"REPLAYGAIN_PREAMP": "3"})", 400, "REPLAYGAIN_PREAMP: must be a number"},
      {R"({"AUDIO_OUTPUT": "fakesink sync=true"})", 200, ""},
      {R"({"AUDIO_OUTPUT": "nosuchsink"})", 400,
       "AUDIO_OUTPUT \"nosuchsink\" is not a GStreamer sink description"},
      {R"({"AUDIO_OUTPUT": "audiotestsrc"})", 400, "takes no audio"},
      {R"({"AUDIO_OUTPUT": ""})", 400, "AUDIO_OUTPUT: must be a GStreamer sink description"},
      {R"({"AUDIO_OUTPUT": "a\nb"})", 400, "AUDIO_OUTPUT: must not contain control characters"},
      {R"({"MUSIC_DIRS": [")" + music.path() + R"(", ")" + other.path() + R"(/"]})", 200, ""},
      {R"({"MUSIC_DIRS": ["/nonexistent/music"]})", 400, "\"/nonexistent/music\" does not exist"},
      {R"({"MUSIC_DIRS": [")" + other.path() + R"(/a file"]})", 400, "is not a folder"},
      {R"({"MUSIC_DIRS": ["Music"]})", 400, "must be an absolute path or start with ~/"},
      {R"({"MUSIC_DIRS": "/srv"})", 400, "MUSIC_DIRS: must be a list of folders"},
      {R"({"MUSIC_DIRS": []})", 400, "MUSIC_DIRS: give at least one folder"},
      {R"({"MUSIC_DIRS": [7]})", 400, "MUSIC_DIRS: each folder must be a string"},
      {R"({"SERVER_PORT": 80})", 400, "SERVER_PORT: not a setting"},
      // All or nothing: REPLAYGAIN stays "album".
      {R"({"REPLAYGAIN": "off", "REPLAYGAIN_PREAMP": 99})", 400, "REPLAYGAIN_PREAMP"},
      {"[1, 2]", 400, "the body must be a JSON object"},
      {"not json", 400, "the body must be a JSON object"},
  };
  for (const change_case& c : table) {
    SCOPED_TRACE(c.body);
    const http_reply r = put_json(server, c.body);
    // ASSERT ends the loop at the first wrong status, so later cases never run against an
    // unexpected state.
    ASSERT_EQ(r.status, c.status) << r.body;
    // Refusals also answer with a JSON body, which carries an "error" string.
    const json body = json::parse(r.body);
    if (c.status == 200) {
      EXPECT_TRUE(body.contains("settings")) << r.body;
    } else {
      // Only part of each message is matched, so the rest of the wording can change without
      // breaking the table.
      EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos) << r.body;
    }
  }

  const json settings = server.get_json("/api/settings")["settings"];
  EXPECT_EQ(settings["REPLAYGAIN"]["value"], "album");
  EXPECT_EQ(settings["REPLAYGAIN"]["user"], true);
  EXPECT_EQ(settings["REPLAYGAIN_PREAMP"]["value"], 6.5);
  EXPECT_EQ(settings["AUDIO_OUTPUT"]["value"], "fakesink sync=true");
  // The trailing "/" given for `other` has been dropped from the stored list.
  EXPECT_EQ(settings["MUSIC_DIRS"]["value"], (json{music.path(), other.path()}));
  // The playback settings are heard without a restart.
  EXPECT_EQ(server.get_json("/api/player")["replaygain"],
            (json{{"mode", "album"}, {"preamp", 6.5}}));
  EXPECT_EQ(server.get_json("/api/settings")["restart_needed"], false);
  // The folders apply at once too: the library scans the new list.
  EXPECT_EQ(put_json(server, R"({"MUSIC_DIRS": [")" + other.path() + R"("]})", "POST").status, 200);
  EXPECT_EQ(server.get_json("/api/settings")["restart_needed"], false);
  // Each configured folder is reported together with whether it exists.
  EXPECT_EQ(server.get_json("/api/library")["music_dirs"],
            (json{{{"path", other.path()}, {"exists", true}}}));

  // What was saved is what a restart reads.
  const std::string file = read_file(config.path() + "/tamsel/settings.toml");
  // Strings are single-quoted in the file, while numbers are written bare.
  EXPECT_NE(file.find("REPLAYGAIN = 'album'"), std::string::npos) << file;
  EXPECT_NE(file.find("REPLAYGAIN_PREAMP = 6.5"), std::string::npos) << file;

  // null goes back to the package's value, and leaves the file.
  ASSERT_EQ(put_json(server, R"({"REPLAYGAIN": null, "AUDIO_OUTPUT": null})").status, 200);
  const json reset = server.get_json("/api/settings")["settings"];
  // Setting a value to null removes the user's value, so `user` turns false. Only settings with a
  // fixed set of values list `choices`: MUSIC_DIRS was matched exactly earlier without that key.
  EXPECT_EQ(reset["REPLAYGAIN"], (json{{"value", "auto"},
                                       {"default", "auto"},
                                       {"user", false},
                                       {"choices", {"off", "track", "album", "auto"}}}));
  EXPECT_EQ(reset["AUDIO_OUTPUT"]["value"], "autoaudiosink");
  // The reset key is gone from the file, not written back with its default value.
  EXPECT_EQ(read_file(config.path() + "/tamsel/settings.toml").find("REPLAYGAIN ="),
            std::string::npos);

  const http_reply other_method = server.request("DELETE", "/api/settings");
  // Any other method is refused, and the Allow header lists the methods that are accepted.
  EXPECT_EQ(other_method.status, 405);
  EXPECT_EQ(other_method.header("allow"), "GET, HEAD, PUT, POST");
}

// Played in real time (the file sink synchronised), so that the changes land while
// the song plays: ReplayGain is heard on the song playing (once what the
// pipeline holds past the gain, about a second, has played), and a new
// output takes the rest of the song, from where it was.
TEST(PlayerSettingsApi, ReplayGainAndTheOutputChangeWhilePlaying) {
  temp_dir music, work;
  const std::string wav = work.path() + "/tone.wav", song = music.path() + "/tone.flac";
  // Three seconds of a 441 Hz sine at 44100 frames per second, with a peak of 0.8.
  write_wav(wav, sine(3 * 44100, 441, 0.8));
  encode(wav, song);
  // A track gain of -6.02 dB scales the amplitude by about 0.5, so a peak of 0.8 is heard as about
  // 0.4 once the gain applies.
  tag_file(song,
           fixture_tags{
               "Tone", "A", "B", "", "", 1, 1, 2020, "", {{"REPLAYGAIN_TRACK_GAIN", "-6.02 dB"}}});
  const std::string first = work.path() + "/first.wav", second = work.path() + "/second.wav";
  // With sync=true the file sink runs at real time, so the changes land at known points in the
  // song, not after it has all been written.
  const auto output = [](const std::string& file) {
    return "wavenc ! filesink sync=true location=" + file;
  };
  // Held by a unique_ptr so the server can be destroyed before the files are read. ReplayGain
  // starts off, so the first part plays at full level.
  auto server = std::make_unique<player_server>(
      music.path(), "", "REPLAYGAIN = \"off\"\nAUDIO_OUTPUT = \"" + output(first) + "\"\n");
  ASSERT_TRUE(server->wait_for_library([](const json& l) { return l["tracks"] == 1; }));
  const int64_t id = server->get_json("/api/tracks")["tracks"][0]["id"];
  // Polls every 20 ms for up to 20 s until the player is playing at or past `seconds`.
  const auto position_past = [&](double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const json p = server->get_json("/api/player");
      if (p.is_object() && p["status"] == "playing" && p["position"].get<double>() >= seconds) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // Queuing the one track starts playback; position_past waits for the "playing" status that
  // follows.
  ASSERT_EQ(server
                ->request("POST", "/api/queue", "Content-Type: application/json\r\n",
                          json{{"ids", {id}}}.dump())
                .status,
            200);
  ASSERT_TRUE(position_past(0.5));
  // Track gain is turned on at 0.5 s into the song.
  ASSERT_EQ(put_json(*server, R"({"REPLAYGAIN": "track"})").status, 200);
  ASSERT_TRUE(position_past(2.2));
  // The output is switched at 2.2 s, after the gain has had time to reach the first file.
  ASSERT_EQ(put_json(*server, json{{"AUDIO_OUTPUT", output(second)}}.dump()).status, 200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server->get_json("/api/player")["status"] != "stopped" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Destroying the server stops the pipelines and closes both files before they are read.
  server.reset();

  decoded_wav before, after;
  ASSERT_TRUE(read_wav(first, &before));
  ASSERT_TRUE(read_wav(second, &after));
  const size_t rate = 44100;
  ASSERT_GT(before.frames(), rate);                                  // the first 1.4 s at least
  // The first half second was played with the gain off.
  EXPECT_NEAR(peak(before, 0, rate / 2), 0.8, 0.01);                 // off
  // The last quarter second before the switch has the track gain, so the gain changed within the
  // same song.
  EXPECT_NEAR(peak(before, before.frames() - rate / 4), 0.4, 0.01);  // track gain, same song
  // The rest of the song, from its place, through the new output.
  EXPECT_GT(after.frames(), rate / 2);
  // Together the files hold less than 3.5 s. If the new output had restarted the song, they would
  // hold at least 2.2 + 3 = 5.2 s.
  EXPECT_LT(before.frames() + after.frames(), 3 * rate + rate / 2);
  // The gain carries over to the new output.
  EXPECT_NEAR(peak(after), 0.4, 0.01);
}

TEST(PlayerSettingsApi, TheBrowserListsOnlyThePlaces) {
  temp_dir music;
  player_server server(music.path());
  ASSERT_TRUE(server.wait_for_scan());
  // With no path the browser lists its top places, and the reply's path is null.
  const json top = server.get_json("/api/browse");
  ASSERT_TRUE(top.is_object());
  EXPECT_TRUE(top["path"].is_null());
  const std::vector<std::string> places = player::browse_places(player::current_environment().home);
  std::vector<std::string> listed;
  for (const json& f : top["folders"]) listed.push_back(f["path"]);
  // The listed places match browse_places for the home folder, in the same order.
  EXPECT_EQ(listed, places);
  for (const std::string& place : listed) {
    EXPECT_TRUE(place == "/media" || place == "/run/media" || place == "/mnt" ||
                place == fs::canonical(player::current_environment().home).string())
        << place;
  }

  struct refused_case {
    std::string target;
    int status;
    std::string error;
  };
  // Existing folders outside the places get 403, ".." or bad query values get 400 before any
  // lookup, and a missing folder gets 404. /etc/passwd is refused as outside the places, not as a
  // file.
  const refused_case table[] = {
      {"/api/browse?path=/etc", 403, "only folders under the home folder and mounted media"},
      {"/api/browse?path=/", 403, "only folders under"},
      {"/api/browse?path=/media/../etc", 400, "must not contain"},
      {"/api/browse?path=/mnt/..", 400, "must not contain"},
      {"/api/browse?path=media", 400, "path must be an absolute folder"},
      {"/api/browse?path=/no/such/folder", 404, "no such folder"},
      {"/api/browse?path=/etc/passwd", 403, "only folders under"},
      {"/api/browse?path=/mnt&hidden=yes", 400, "hidden must be 0 or 1"},
      {"/api/browse?path=%zz", 400, "malformed percent-encoding"},
  };
  for (const refused_case& c : table) {
    SCOPED_TRACE(c.target);
    const http_reply r = server.get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
}

// The browser's checks on a place of the test's own.
TEST(FolderBrowser, NeverListsOutsideThePlacesAndRefusesTheWaysOut) {
  temp_dir root, elsewhere;
  // Home is put inside a temporary root, so the root itself lies outside the one place.
  const std::string home = root.path() + "/home";
  fs::create_directories(home + "/Music/Jazz");
  fs::create_directories(home + "/.hidden");
  // Two names differing only in case, to pin down the sort order.
  fs::create_directories(home + "/b-folder");
  fs::create_directories(home + "/B-folder");
  write_file(home + "/song.mp3", "not a folder");
  // Links to folders inside the place are listed and can be followed.
  fs::create_directory_symlink(home + "/Music", home + "/link-in");
  // Links leading out of the place are left out of listings and refused when asked for.
  fs::create_directory_symlink(elsewhere.path(), home + "/link-out");
  fs::create_directory_symlink("/etc", home + "/etc");
  // A link to a file is left out like the file, and refused with 400.
  fs::create_symlink(home + "/song.mp3", home + "/file-link");
  // The place is the canonical home, so it matches reported paths even when the temporary folder
  // is reached through a link.
  const std::vector<std::string> places = {fs::canonical(home).string()};
  const std::string real_home = places[0];

  player::browse_refusal refusal;
  // Returns the listed names, or "refused <status>" so that a refusal shows up as a mismatch in
  // the comparison.
  auto names = [&](const std::string& path, bool hidden) {
    std::vector<std::string> out;
    const auto listing = player::list_folder(places, path, hidden, &refusal);
    if (!listing) return std::vector<std::string>{"refused " + std::to_string(refusal.status)};
    for (const auto& f : listing->folders) out.push_back(f.name);
    return out;
  };
  // Names are ordered without regard to case, with "B-folder" before "b-folder". By bytes, "Music"
  // would come before "b-folder".
  EXPECT_EQ(names(home, false),
            (std::vector<std::string>{"B-folder", "b-folder", "link-in", "Music"}));
  // A hidden folder is listed only when asked for, and its leading dot sorts it first.
  EXPECT_EQ(names(home, true),
            (std::vector<std::string>{".hidden", "B-folder", "b-folder", "link-in", "Music"}));
  EXPECT_EQ(names(home + "/link-in", false), std::vector<std::string>{"Jazz"});

  const auto top = player::list_folder(places, home, false, &refusal);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->path, real_home);
  // A place itself has no parent, so browsing cannot climb above it.
  EXPECT_FALSE(top->parent);
  const auto music = player::list_folder(places, home + "/Music", false, &refusal);
  ASSERT_TRUE(music);
  EXPECT_EQ(music->parent, real_home);
  // Child paths are given under the canonical home.
  EXPECT_EQ(music->folders.at(0).path, real_home + "/Music/Jazz");

  struct refused_case {
    std::string path;
    int status;
  };
  // A path with ".." is refused with 400 even when it resolves inside the place, and the root of
  // the temporary folder is refused with 403.
  const refused_case table[] = {
      {home + "/Music/../..", 400},
      {home + "/..", 400},
      {home + "/link-out", 403},
      {home + "/etc", 403},
      {"/etc", 403},
      {root.path(), 403},
      {home + "/song.mp3", 400},
      {home + "/file-link", 400},
      {home + "/missing", 404},
      {"Music", 400},
      {"", 400},
  };
  for (const refused_case& c : table) {
    SCOPED_TRACE(c.path);
    // Hidden folders are allowed here, so no refusal comes from the hidden flag.
    EXPECT_FALSE(player::list_folder(places, c.path, true, &refusal));
    EXPECT_EQ(refusal.status, c.status) << refusal.message;
    // The refusal message stays on one line.
    EXPECT_EQ(refusal.message.find('\n'), std::string::npos);
  }
  // A home that is the root would open everything: it is no place.
  const std::vector<std::string> from_root = player::browse_places("/");
  // Passing "/" as the home leaves it out of the places, since it would open the whole filesystem.
  EXPECT_EQ(std::count(from_root.begin(), from_root.end(), "/"), 0);
}

}  // namespace
}  // namespace tamsel::test
