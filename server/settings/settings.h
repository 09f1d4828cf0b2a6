// The player's own settings in the package's config.toml, beside the
// launcher's SERVER_HOST and SERVER_PORT:
//   MUSIC_DIR  a folder indexed (default: the XDG music directory, else ~/Music)
//   MUSIC_DIRS a list of folders indexed (after MUSIC_DIR when both are set)
//   INDEX_DIR  where the index lives (default: $XDG_CACHE_HOME/tamsel, else ~/.cache/tamsel)
//   DATA_DIR   where the user's own data lives (the queue, the volume; default:
//              $XDG_DATA_HOME/tamsel, else ~/.local/share/tamsel)
//   SETTINGS_DIR where the user's own settings.toml lives (default:
//              $XDG_CONFIG_HOME/tamsel, else ~/.config/tamsel; see
//              user_settings.h)
// The four are optional strings; a leading "~" or "~/" is the home directory.
//   AUDIO_OUTPUT       a GStreamer sink description (default "autoaudiosink")
//   REPLAYGAIN         "off", "track", "album" or "auto" (the default)
//   REPLAYGAIN_PREAMP  dB added to the tags' gains, -20 to 20 (default 0)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::player {

// MUSIC_DIRS names this many folders at most.
constexpr size_t kMaxMusicDirs = 64;

struct player_settings {
  std::vector<std::string> music_dirs;         // absolute, at least one; need not exist
  std::string index_dir;                       // absolute; created at open
  std::string data_dir = "";                   // absolute; created when first written
  std::string settings_dir = "";               // absolute; created when first written
  std::string audio_output = "autoaudiosink";  // checked by the engine at open
  std::string replaygain = "auto";             // one of the four names
  double replaygain_preamp_db = 0;
};

// What the defaults are made of: the environment and the XDG user-dirs file.
struct settings_environment {
  std::string home;             // $HOME (else the password database)
  std::string xdg_config_home;  // $XDG_CONFIG_HOME, may be empty
  std::string xdg_cache_home;   // $XDG_CACHE_HOME, may be empty
  std::string xdg_data_home;    // $XDG_DATA_HOME, may be empty
};

// The process's own environment.
settings_environment current_environment();

// XDG_MUSIC_DIR from the text of a user-dirs.dirs file ("$HOME/Music" or an
// absolute path, in double quotes); empty when the file does not set it or
// sets it to the home directory itself (which is xdg-user-dirs' way of
// saying "disabled").
std::string music_dir_from_user_dirs(std::string_view text, const std::string& home);

// Parses the settings from config.toml's text. `config_path` names the file in
// messages. On failure returns false and fills `*err` with one line naming the
// file, the key and what is wrong.
bool parse_player_settings(std::string_view text, const std::string& config_path,
                           const settings_environment& env, player_settings* settings,
                           std::string* err);

// Reads `<package_dir>/config.toml` and parses it.
bool load_player_settings(const std::string& package_dir, const settings_environment& env,
                          player_settings* settings, std::string* err);

}  // namespace tamsel::player
