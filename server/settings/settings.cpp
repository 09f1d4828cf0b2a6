/*
 * Builds player_settings from config.toml's text: parses it as TOML, works out each folder's
 * default from HOME and the XDG variables (the music folder from user-dirs.dirs), then reads each
 * key through small validators that fill `*err` with one line naming the file and key. Folder
 * values pass through folder_value, which expands "~", demands an absolute path and strips
 * trailing slashes. A folder still empty after defaulting means no home was found, and the parse
 * fails. `*settings` is written only when every key passes.
 */
#include "settings/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/escape.h"
#include "base/toml.h"

namespace tamsel::player {
namespace {

// An unset variable and one set to the empty string both give "", which the callers treat as not
// set.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Drops trailing slashes but keeps a lone root: "/a//" becomes "/a", and "/" stays "/".
std::string strip_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "~" and "~/x" become the home directory; anything else stays.
std::string expand_home(const std::string& value, const std::string& home) {
  if (value == "~") return home;
  // The "~" is replaced and the slash kept: "~/x" with home "/home/u" gives "/home/u/x"; "~user/x"
  // is left as it is and then fails the absolute-path check.
  if (value.rfind("~/", 0) == 0) return home + value.substr(1);
  return value;
}

// Reads an optional path key: absent gives `fallback`; present must be a
// non-empty string naming an absolute path once "~" is expanded.
bool folder_value(const toml::node* node, const std::string& key, const std::string& config_path,
                  const std::string& home, std::string* out, std::string* err);

bool path_setting(const toml::table& table, const char* key, const std::string& config_path,
                  const std::string& home, const std::string& fallback, std::string* out,
                  std::string* err) {
  const toml::node* node = table.get(key);
  // An absent key takes the fallback as given, without the checks a written value gets; an empty
  // fallback is caught later by parse_player_settings.
  if (node == nullptr) {
    *out = fallback;
    return true;
  }
  return folder_value(node, key, config_path, home, out, err);
}

// MUSIC_DIR (one folder) and MUSIC_DIRS (a list of them): the folders
// indexed, MUSIC_DIR's first, each once; `fallback` when neither is set.
bool music_dirs_setting(const toml::table& table, const std::string& config_path,
                        const std::string& home, const std::string& fallback,
                        std::vector<std::string>* out, std::string* err) {
  out->clear();
  // Keeps the first occurrence and drops repeats after expansion, so MUSIC_DIR="~/Music" with
  // MUSIC_DIRS=["~/Music", "/mnt/a"] gives ["/home/u/Music", "/mnt/a"] when home is /home/u.
  const auto add = [out](std::string dir) {
    if (std::find(out->begin(), out->end(), dir) == out->end()) out->push_back(std::move(dir));
  };
  if (const toml::node* one = table.get("MUSIC_DIR")) {
    std::string dir;
    if (!folder_value(one, "MUSIC_DIR", config_path, home, &dir, err)) return false;
    add(std::move(dir));
  }
  if (const toml::node* list = table.get("MUSIC_DIRS")) {
    const toml::array* dirs = list->as_array();
    if (dirs == nullptr) {
      *err = config_path + ": MUSIC_DIRS: must be a list of folders ([\"~/Music\", ...])";
      return false;
    }
    // An empty list is an error rather than a way back to the default.
    if (dirs->empty()) {
      *err = config_path + ": MUSIC_DIRS: must name at least one folder";
      return false;
    }
    if (dirs->size() > kMaxMusicDirs) {
      *err = config_path + ": MUSIC_DIRS: at most " + std::to_string(kMaxMusicDirs) + " folders";
      return false;
    }
    for (size_t i = 0; i < dirs->size(); ++i) {
      std::string dir;
      // The key in a message carries the index, so a bad second entry is reported as
      // MUSIC_DIRS[1].
      if (!folder_value(dirs->get(i), "MUSIC_DIRS[" + std::to_string(i) + "]", config_path, home,
                        &dir, err)) {
        return false;
      }
      add(std::move(dir));
    }
  }
  // The fallback applies only when neither key gave a folder; with no home it is empty and the
  // caller reports MUSIC_DIR as not set.
  if (out->empty() && !fallback.empty()) out->push_back(fallback);
  return true;
}

// A string naming a folder: absolute, or starting with "~/".
bool folder_value(const toml::node* node, const std::string& key, const std::string& config_path,
                  const std::string& home, std::string* out, std::string* err) {
  if (!node->is_string()) {
    *err = config_path + ": " + key + ": must be a string (a folder)";
    return false;
  }
  const std::string& raw = node->as_string()->get();
  if (raw.empty()) {
    *err = config_path + ": " + key + ": must not be empty";
    return false;
  }
  if (raw.find('\0') != std::string::npos) {
    *err = config_path + ": " + key + ": must not contain a NUL character";
    return false;
  }
  // A leading "~" with no home is reported here, naming the value, rather than as a relative path
  // below.
  if (raw[0] == '~' && home.empty()) {
    *err = config_path + ": " + key + ": \"" + escape_control_characters(raw) +
           "\" needs a home directory";
    return false;
  }
  std::string path = expand_home(raw, home);
  if (path.empty() || path[0] != '/') {
    *err = config_path + ": " + key + ": must be an absolute path or start with ~/, not \"" +
           escape_control_characters(raw) + "\"";
    return false;
  }
  *out = strip_slashes(path);
  return true;
}

// An XDG base directory: the variable's value when it is absolute (the XDG
// rule: a relative one is invalid and ignored), else `fallback` under home.
std::string xdg_dir(const std::string& value, const std::string& home, const char* fallback) {
  // Relative values are ignored: XDG_CACHE_HOME="cache" falls back to home plus "/.cache", and
  // with no home the result is "", which later fails as not set.
  if (!value.empty() && value[0] == '/') return strip_slashes(value);
  return home.empty() ? "" : home + fallback;
}

bool string_setting(const toml::table& table, const char* key, const std::string& config_path,
                    std::string* out, std::string* err) {
  const toml::node* node = table.get(key);
  // Absent keeps whatever `*out` already holds, which is how player_settings' member defaults
  // survive.
  if (node == nullptr) return true;
  if (!node->is_string()) {
    *err = config_path + ": " + key + ": must be a string";
    return false;
  }
  const std::string& value = node->as_string()->get();
  if (value.empty() || value.find('\0') != std::string::npos) {
    *err = config_path + ": " + key + ": must be a non-empty string without NUL characters";
    return false;
  }
  *out = value;
  return true;
}

bool read_playback_settings(const toml::table& table, const std::string& config_path,
                            player_settings* out, std::string* err) {
  if (!string_setting(table, "AUDIO_OUTPUT", config_path, &out->audio_output, err) ||
      !string_setting(table, "REPLAYGAIN", config_path, &out->replaygain, err)) {
    return false;
  }
  const std::string& mode = out->replaygain;
  // Checked after reading, so the default "auto" passes when REPLAYGAIN is absent.
  if (mode != "off" && mode != "track" && mode != "album" && mode != "auto") {
    *err = config_path + ": REPLAYGAIN: must be \"off\", \"track\", \"album\" or \"auto\", not \"" +
           escape_control_characters(mode) + "\"";
    return false;
  }
  if (const toml::node* node = table.get("REPLAYGAIN_PREAMP")) {
    std::optional<double> value;
    // Integers and floats both count and any other type leaves `value` empty; the negated range
    // test also rejects NaN, which every comparison fails.
    if (node->is_integer()) value = static_cast<double>(node->as_integer()->get());
    if (node->is_floating_point()) value = node->as_floating_point()->get();
    if (!value || !(*value >= -20 && *value <= 20)) {
      *err = config_path + ": REPLAYGAIN_PREAMP: must be a number of dB from -20 to 20";
      return false;
    }
    out->replaygain_preamp_db = *value;
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // Any failure to open gives "", which the user-dirs parser reads as not setting the music
  // folder.
  if (!file) return "";
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

settings_environment current_environment() {
  settings_environment env;
  env.home = env_or_empty("HOME");
  if (env.home.empty()) {
    // No HOME (a service, a stripped environment): the password database.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      env.home = found->pw_dir;
    }
  }
  env.home = env.home.empty() ? env.home : strip_slashes(env.home);
  env.xdg_config_home = env_or_empty("XDG_CONFIG_HOME");
  env.xdg_cache_home = env_or_empty("XDG_CACHE_HOME");
  env.xdg_data_home = env_or_empty("XDG_DATA_HOME");
  return env;
}

std::string music_dir_from_user_dirs(std::string_view text, const std::string& home) {
  std::string result;
  size_t pos = 0;
  while (pos < text.size()) {
    // Lines are split on '\n'; a last line without one ends at the end of the text.
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_MUSIC_DIR=\"";
    // Only lines starting with the key and an opening quote count, after leading blanks; comments
    // and other keys are skipped.
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    // The value runs to the next unescaped double quote; a backslash escapes
    // the character after it.
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    // A value with no closing quote is ignored rather than taken to the end of the line.
    if (!closed) continue;
    std::string path;
    if (value == "$HOME") {
      path = home;
    } else if (value.rfind("$HOME/", 0) == 0) {
      if (home.empty()) continue;
      // substr(5) keeps the slash: "$HOME/Music" with home "/home/u" gives "/home/u/Music".
      path = home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      path = value;
    } else {
      continue;
    }
    result = strip_slashes(path);  // the last assignment wins, as in a shell
  }
  // Compared after stripping slashes, so "$HOME/" also counts as the home directory.
  if (!home.empty() && result == home) return "";
  return result;
}

bool parse_player_settings(std::string_view text, const std::string& config_path,
                           const settings_environment& env, player_settings* settings,
                           std::string* err) {
  toml::table table;
  if (!parse_toml(text, config_path, &table, err)) return false;

  std::string music_default;
  if (!env.home.empty()) {
    // Here XDG_CONFIG_HOME is used as given when set; the music default needs a home and stays
    // empty without one.
    const std::string config_home =
        !env.xdg_config_home.empty() ? env.xdg_config_home : env.home + "/.config";
    music_default = music_dir_from_user_dirs(read_file(config_home + "/user-dirs.dirs"), env.home);
    // No XDG_MUSIC_DIR, a disabled one or an unreadable file all lead to home plus "/Music".
    if (music_default.empty()) music_default = env.home + "/Music";
  }
  const std::string cache_home = xdg_dir(env.xdg_cache_home, env.home, "/.cache");
  const std::string index_default = cache_home.empty() ? "" : cache_home + "/tamsel";
  // The user's own data, apart from the cache, which may be deleted.
  const std::string data_home = xdg_dir(env.xdg_data_home, env.home, "/.local/share");
  const std::string data_default = data_home.empty() ? "" : data_home + "/tamsel";
  const std::string config_home = xdg_dir(env.xdg_config_home, env.home, "/.config");
  const std::string settings_default = config_home.empty() ? "" : config_home + "/tamsel";

  player_settings out;
  // The readers run in order and stop at the first failure, so `*err` names only the first bad
  // key; each fills `out`, never `*settings`.
  if (!music_dirs_setting(table, config_path, env.home, music_default, &out.music_dirs, err) ||
      !path_setting(table, "INDEX_DIR", config_path, env.home, index_default, &out.index_dir,
                    err) ||
      !path_setting(table, "DATA_DIR", config_path, env.home, data_default, &out.data_dir, err) ||
      !path_setting(table, "SETTINGS_DIR", config_path, env.home, settings_default,
                    &out.settings_dir, err) ||
      !read_playback_settings(table, config_path, &out, err)) {
    return false;
  }
  // These catch defaults left empty for lack of a home when the key was not written.
  if (out.music_dirs.empty()) {
    *err = config_path + ": MUSIC_DIR: not set, and no home directory to default to";
    return false;
  }
  if (out.index_dir.empty()) {
    *err = config_path + ": INDEX_DIR: not set, and no home directory to default to";
    return false;
  }
  if (out.data_dir.empty()) {
    *err = config_path + ": DATA_DIR: not set, and no home directory to default to";
    return false;
  }
  if (out.settings_dir.empty()) {
    *err = config_path + ": SETTINGS_DIR: not set, and no home directory to default to";
    return false;
  }
  *settings = std::move(out);
  return true;
}

bool load_player_settings(const std::string& package_dir, const settings_environment& env,
                          player_settings* settings, std::string* err) {
  const std::string config_path = package_dir + "/config.toml";
  std::ifstream file(config_path, std::ios::binary);
  // A config.toml that cannot be opened fails the load; there is no all-defaults fallback.
  if (!file) {
    *err = config_path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parse_player_settings(text.str(), config_path, env, settings, err);
}

}  // namespace tamsel::player
