// The user's own settings: SETTINGS_DIR/settings.toml (by default
// $XDG_CONFIG_HOME/tamsel/settings.toml, else ~/.config/tamsel/), over the
// package's config.toml, which stays the defaults. The package's file
// belongs to the install (root's, replaced by every upgrade); this one is the
// user's, kept across upgrades and written by the Preferences page.
//
// Only what a user may change lives here:
//   MUSIC_DIRS         a list of folders (absolute, or starting with ~/)
//   REPLAYGAIN         "off", "track", "album" or "auto"
//   REPLAYGAIN_PREAMP  dB, from -20 to 20
//   AUDIO_OUTPUT       a GStreamer sink description
// A key the file leaves out takes the package's value.
//
// The file is written atomically (a temporary file in the same folder,
// fsync, rename, fsync of the folder), mode 0600 in a folder of mode 0700,
// so a crash or a full disk leaves the old file or the new one, never half
// of one; the temporary file a crash leaves is removed at the next start. A file the user broke by
// hand costs one line and the defaults: it is moved aside as settings.toml.bad (never overwritten,
// never a refusal to start).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace tamsel::player {

// The values a user's file sets; nullopt: the package's.
struct user_values {
  std::optional<std::vector<std::string>> music_dirs;
  std::optional<std::string> replaygain;
  std::optional<double> replaygain_preamp_db;
  std::optional<std::string> audio_output;
  bool operator==(const user_values&) const = default;
};

// Checks of single values, shared by the file's reader and the API. Each
// returns false with `*why` saying what is wrong (without the key's name).
bool check_replaygain_name(std::string_view name, std::string* why);
bool check_replaygain_preamp(double db, std::string* why);
// A non-empty string without control characters, at most 4 KiB; whether
// GStreamer can make it is audio_engine::check_output's to say.
bool check_audio_output_text(std::string_view description, std::string* why);
// A folder as given: "~" expanded, absolute, no NUL, without trailing
// slashes. Says nothing of whether it exists.
bool normalize_folder(std::string_view raw, const std::string& home, std::string* out,
                      std::string* why);
// The folder exists, is a directory (links followed) and may be listed.
bool check_readable_folder(const std::string& path, std::string* why);

// Parses settings.toml's text (`path` names it in messages). False with one
// line "PATH: KEY: what is wrong" (or toml++'s position of a syntax error).
bool parse_user_values(std::string_view text, const std::string& path, const std::string& home,
                       user_values* out, std::string* err);
// The file's text for `values` (TOML, a comment on top).
std::string user_values_text(const user_values& values);

// The package's folders as a list. One place to change when player_settings
// holds several folders itself.
std::vector<std::string> music_dirs_of(const player_settings& settings);

// Writes `text` to `dir`/`name` atomically, creating `dir` (mode 0700) and
// its missing parents. `before_rename`, when given, runs once the temporary
// file is written and synced, before it replaces the old one: the tests'
// hook to die there. False with one line on failure; the old file stays.
bool write_file_atomically(const std::string& dir, const std::string& name, std::string_view text,
                           std::string* err, const std::function<void()>& before_rename = {});

// Removes what a write_file_atomically of `name` in `dir` that died before
// its rename left: regular files of ours named exactly as its temporaries
// (".NAME." and six letters or digits) not changed for a minute (a younger
// one may be another player's write under way). Symbolic links, folders and
// every other name stay; nothing is followed. Errors are ignored: a file
// left costs a few bytes.
void remove_stale_temporaries(const std::string& dir, const std::string& name);

class user_settings {
 public:
  using warn_function = std::function<void(const std::string& line)>;

  // `package`: the package's settings (settings_dir names the user's
  // folder); `home` expands a leading "~" in the file's folders.
  user_settings(player_settings package, std::string home);

  // Reads the user's file, first removing what writes that died left
  // (remove_stale_temporaries). None is no error; a broken one (not TOML, a wrong
  // key or value, unreadable, too large) is reported in one line through
  // `warn`, moved aside as settings.toml.bad (or .bad.2, ... when that is
  // taken) and the defaults are used.
  void load(const warn_function& warn);

  const std::string& path() const { return path_; }
  const std::string& home() const { return home_; }
  const player_settings& defaults() const { return package_; }
  user_values values() const;
  // The package's settings with the user's values over them.
  player_settings effective() const;

  // Makes `values` the user's, writing the file first: false with one line
  // when it cannot be written, and then nothing changed. Concurrent saves
  // are done one after the other.
  bool save(const user_values& values, std::string* err);

 private:
  player_settings package_;
  std::string home_;
  std::string dir_;
  std::string path_;
  mutable std::mutex mutex_;
  user_values values_;
};

}  // namespace tamsel::player
