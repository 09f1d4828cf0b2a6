/*
 * Serves the Preferences routes: reading and changing the user's settings, and browsing folders to
 * pick a music folder. handle_settings_route sends "browse" to browse(), GET and HEAD to
 * settings_json, and any other method to change_settings. change_settings merges the JSON body
 * into the saved values under one process-wide mutex, saves them, pushes changed ReplayGain and
 * output settings to the player and the folders to the library, then replies as a GET would.
 * Browsing resolves each path and checks it against browse_places. It opens the folder without
 * following a final link, checks the opened descriptor again through /proc/self/fd, and lists
 * sub-folders, capped at kMaxListed and sorted with case aside.
 */
#include "api/settings_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/query_params.h"
#include "base/escape.h"
#include "playback/playback.h"
#include "tamsel/app.hpp"

namespace tamsel::player {
namespace {

using nlohmann::json;

// Folders listed at most in one reply: a folder of a million sub-folders
// is not browsed by eye.
constexpr size_t kMaxListed = 5000;

// ---- Paths ----------------------------------------------------------------

// `path` with every link resolved; nullopt with errno set when it cannot be.
std::optional<std::string> resolved(const std::string& path) {
  // With a null buffer, realpath allocates the result with malloc; the unique_ptr frees it on
  // every return. It fails when any part of the path is missing.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

// The byte after the prefix must be '/', so with place "/mnt", "/mnt" and "/mnt/a" are within but
// "/mntx" is not.
bool within(const std::string& path, const std::string& place) {
  return path == place || (path.size() > place.size() &&
                           path.compare(0, place.size(), place) == 0 && path[place.size()] == '/');
}

bool within_any(const std::string& path, const std::vector<std::string>& places) {
  return std::any_of(places.begin(), places.end(),
                     [&](const std::string& place) { return within(path, place); });
}

// Compares whole components only: "/x/../y" and "/x/.." are caught, "/x/..b" is not. The loop runs
// while pos <= size so the last component is examined; pos = end + 1 then passes size and ends it.
bool has_dot_dot(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// At the root, "/" + name avoids "//name".
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Case aside first, then byte order, so that "abc" and "ABC" keep an order.
bool name_before(const folder_entry& a, const folder_entry& b) {
  // Only ASCII A–Z are folded; other bytes compare as they are.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const bool less =
      std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                   [&](char x, char y) { return lower(x) < lower(y); });
  const bool more =
      std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(),
                                   [&](char x, char y) { return lower(x) < lower(y); });
  // When neither name comes first with case aside, they differ only in case, and byte order
  // decides: "ABC" before "abc" since 'A' is 65 and 'a' is 97. This gives std::sort a strict
  // order.
  return less || (!more && a.name < b.name);
}

// ---- Settings -------------------------------------------------------------

// A check that failed: 400 with the key's name.
struct invalid {
  std::string message;
};

// Each key carries its value, the package default, and whether the user set it. MUSIC_DIRS shows
// the user's list or the default one; the others show the effective values.
json settings_json(const user_settings& prefs, const library& lib) {
  const player_settings& defaults = prefs.defaults();
  const player_settings effective = prefs.effective();
  const user_values values = prefs.values();
  const std::vector<std::string> default_dirs = music_dirs_of(defaults);
  const auto entry = [](const json& value, const json& fallback, bool set) {
    return json{{"value", value}, {"default", fallback}, {"user", set}};
  };
  json settings = {
      {"MUSIC_DIRS", entry(values.music_dirs.value_or(default_dirs), default_dirs,
                           values.music_dirs.has_value())},
      {"REPLAYGAIN",
       entry(effective.replaygain, defaults.replaygain, values.replaygain.has_value())},
      {"REPLAYGAIN_PREAMP", entry(effective.replaygain_preamp_db, defaults.replaygain_preamp_db,
                                  values.replaygain_preamp_db.has_value())},
      {"AUDIO_OUTPUT",
       entry(effective.audio_output, defaults.audio_output, values.audio_output.has_value())},
  };
  // Extra fields the page uses to build its controls: the ReplayGain choices and the preamp range
  // in dB.
  settings["REPLAYGAIN"]["choices"] = {"off", "track", "album", "auto"};
  settings["REPLAYGAIN_PREAMP"]["min"] = -20;
  settings["REPLAYGAIN_PREAMP"]["max"] = 20;
  // The folders saved are handed to the library at once; this says whether
  // the library indexes others (none but a failed hand-over).
  const bool restart = lib.music_dirs() != effective.music_dirs;
  // "file" is the settings file's path; "indexed_music_dirs" is what the library is using now.
  return json{{"file", prefs.path()},
              {"settings", settings},
              {"indexed_music_dirs", lib.music_dirs()},
              {"restart_needed", restart}};
}

// The thrown invalid reaches change_settings, which answers 400 with its message.
std::string text_of(const json& value, const char* key) {
  if (!value.is_string()) throw invalid{std::string(key) + ": must be a string"};
  return value.get<std::string>();
}

// Each item is normalized against `home`, then checked readable. Items that normalize to the same
// folder keep only the first, in the order given. An empty list is refused; null, handled by the
// caller, is the way back to the default.
std::vector<std::string> folders_of(const json& value, const std::string& home) {
  if (!value.is_array()) throw invalid{"MUSIC_DIRS: must be a list of folders"};
  if (value.empty()) {
    throw invalid{"MUSIC_DIRS: give at least one folder (null goes back to the default)"};
  }
  if (value.size() > kMaxMusicDirs) throw invalid{"MUSIC_DIRS: at most 64 folders"};
  std::vector<std::string> dirs;
  for (const json& item : value) {
    if (!item.is_string()) throw invalid{"MUSIC_DIRS: each folder must be a string"};
    std::string folder, why;
    if (!normalize_folder(item.get<std::string>(), home, &folder, &why) ||
        !check_readable_folder(folder, &why)) {
      throw invalid{"MUSIC_DIRS: " + why};
    }
    if (std::find(dirs.begin(), dirs.end(), folder) == dirs.end()) dirs.push_back(folder);
  }
  return dirs;
}

// The user's values with the body's changes, each checked; a null value
// goes back to the package's.
user_values changed_values(const json& body, user_values values, const std::string& home) {
  for (const auto& [key, value] : body.items()) {
    std::string why;
    if (key == "MUSIC_DIRS") {
      values.music_dirs = value.is_null()
                              ? std::nullopt
                              : std::optional<std::vector<std::string>>(folders_of(value, home));
    } else if (key == "REPLAYGAIN") {
      if (value.is_null()) {
        values.replaygain.reset();
        continue;
      }
      const std::string mode = text_of(value, "REPLAYGAIN");
      if (!check_replaygain_name(mode, &why)) throw invalid{"REPLAYGAIN: " + why};
      values.replaygain = mode;
    } else if (key == "REPLAYGAIN_PREAMP") {
      if (value.is_null()) {
        values.replaygain_preamp_db.reset();
        continue;
      }
      // The number check comes first because get<double> on a non-number throws a json type_error,
      // not an invalid. The message is the same whatever `why` says.
      if (!value.is_number() || !check_replaygain_preamp(value.get<double>(), &why)) {
        throw invalid{"REPLAYGAIN_PREAMP: must be a number of dB from -20 to 20"};
      }
      values.replaygain_preamp_db = value.get<double>();
    } else if (key == "AUDIO_OUTPUT") {
      if (value.is_null()) {
        values.audio_output.reset();
        continue;
      }
      const std::string output = text_of(value, "AUDIO_OUTPUT");
      if (!check_audio_output_text(output, &why)) throw invalid{"AUDIO_OUTPUT: " + why};
      // The text is checked first, then the audio engine vets the output; the engine's message is
      // used without a key prefix.
      if (!audio_engine::check_output(output, &why)) throw invalid{why};
      values.audio_output = output;
    } else {
      // The key is cut to 64 bytes and its control characters escaped before it goes into the
      // error text.
      throw invalid{escape_control_characters(key.substr(0, 64)) +
                    ": not a setting (MUSIC_DIRS, REPLAYGAIN, REPLAYGAIN_PREAMP, AUDIO_OUTPUT)"};
    }
  }
  return values;
}

// Changes are made one at a time: each reads the values the last one saved.
std::mutex& changes_mutex() {
  // Allocated and never deleted, so it stays usable even during static destruction.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

void change_settings(const settings_request& r) {
  const std::string_view text = view(r.request->body);
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  const json body = json::parse(text.begin(), text.end(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply_error(r.out, 400, "the body must be a JSON object of settings");
    return;
  }
  // The lock covers reading, merging and saving, so two concurrent PUTs cannot both merge over the
  // same saved values and lose one change.
  std::lock_guard<std::mutex> lock(changes_mutex());
  // Kept so that only settings that really changed are pushed to the player.
  const player_settings before = r.prefs->effective();
  user_values values;
  try {
    values = changed_values(body, r.prefs->values(), r.prefs->home());
  } catch (const invalid& e) {
    reply_error(r.out, 400, e.message);
    return;
  }
  std::string err;
  if (!r.prefs->save(values, &err)) {
    reply_error(r.out, 500, err);
    return;
  }
  const player_settings after = r.prefs->effective();
  // Without a player the new values are saved and reported but not applied to audio.
  if (r.player != nullptr) {
    if (after.replaygain != before.replaygain ||
        after.replaygain_preamp_db != before.replaygain_preamp_db) {
      // An unknown mode name falls back to automatic.
      r.player->set_replaygain(
          replaygain_from_name(after.replaygain).value_or(replaygain_mode::automatic),
          after.replaygain_preamp_db);
    }
    if (after.audio_output != before.audio_output) r.player->set_audio_output(after.audio_output);
  }
  // The folders apply at once: the library scans the new list.
  r.lib.set_music_dirs(after.music_dirs);  // nothing when they are the same
  reply_json(r.out, 200, settings_json(*r.prefs, r.lib));
}

// ---- Browsing -------------------------------------------------------------

void browse(const settings_request& r) {
  // Both lookups share one flag: bad percent-encoding in either gives 400.
  const query_string params(view(r.request->query));
  bool malformed = false;
  const std::optional<std::string_view> path = params.find("path", &malformed);
  const std::optional<std::string_view> hidden = params.find("hidden", &malformed);
  if (malformed) {
    reply_error(r.out, 400, "malformed percent-encoding in the query");
    return;
  }
  if (hidden && *hidden != "0" && *hidden != "1") {
    reply_error(r.out, 400, "hidden must be 0 or 1");
    return;
  }
  const std::vector<std::string> places = browse_places(r.prefs->home());
  // With no path, or an empty one, the reply lists the places themselves. The one equal to the
  // resolved home is named "Home"; both sides are resolved, so a home reached through a link still
  // matches.
  if (!path || path->empty()) {
    json list = json::array();
    for (const std::string& place : places) {
      const bool is_home = !r.prefs->home().empty() && resolved(r.prefs->home()) == place;
      list.push_back(json{{"name", is_home ? "Home" : place}, {"path", place}});
    }
    reply_json(
        r.out, 200,
        json{{"path", nullptr}, {"parent", nullptr}, {"folders", list}, {"truncated", false}});
    return;
  }
  browse_refusal refusal;
  const std::optional<folder_listing> listing =
      list_folder(places, *path, hidden && *hidden == "1", &refusal);
  if (!listing) {
    reply_error(r.out, refusal.status, refusal.message);
    return;
  }
  json list = json::array();
  for (const folder_entry& f : listing->folders) {
    list.push_back(json{{"name", f.name}, {"path", f.path}});
  }
  reply_json(r.out, 200,
             json{{"path", listing->path},
                  {"parent", listing->parent ? json(*listing->parent) : json(nullptr)},
                  {"folders", list},
                  {"truncated", listing->truncated}});
}

}  // namespace

// Candidates are the home (unless empty or "/"), then /media, /run/media and /mnt, in that order.
// Each is resolved and kept only if it is a folder and not the root. Two candidates resolving to
// the same folder appear once, at the first one's position.
std::vector<std::string> browse_places(const std::string& home) {
  std::vector<std::string> places;
  std::vector<std::string> candidates;
  if (!home.empty() && home != "/") candidates.push_back(home);
  for (const char* media : {"/media", "/run/media", "/mnt"}) candidates.emplace_back(media);
  for (const std::string& candidate : candidates) {
    struct stat st {};
    const std::optional<std::string> real = resolved(candidate);
    // A home that is the root (or resolves to it) would open everything.
    if (!real || *real == "/" || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::find(places.begin(), places.end(), *real) == places.end()) places.push_back(*real);
  }
  return places;
}

namespace {

constexpr const char* kOutside =
    "only folders under the home folder and mounted media (/media, /run/media, /mnt) are listed";

// ENOENT gives 404; ENOTDIR and ELOOP, including a final link refused by O_NOFOLLOW, give 400; any
// other error gives 403 with the system's message.
browse_refusal cannot_open(int error) {
  if (error == ENOENT) return {404, "no such folder"};
  if (error == ENOTDIR || error == ELOOP) return {400, "not a folder"};
  return {403, std::string("the folder cannot be read: ") + std::strerror(error)};
}

// Opens `path` when it lies in `places`, links resolved; its resolved path
// in `*real`. -1 with `*refusal` otherwise.
int open_within(const std::vector<std::string>& places, std::string_view path, std::string* real,
                browse_refusal* refusal) {
  if (path.empty() || path[0] != '/') {
    *refusal = {400, "path must be an absolute folder"};
    return -1;
  }
  // A NUL byte would silently cut the path at c_str(), so it is refused; so is anything longer
  // than PATH_MAX.
  if (path.find('\0') != std::string_view::npos || path.size() > PATH_MAX) {
    *refusal = {400, "path is not a folder's path"};
    return -1;
  }
  // Refused even when resolving would land inside a place.
  if (has_dot_dot(path)) {
    *refusal = {400, "path must not contain \"..\""};
    return -1;
  }
  const std::optional<std::string> checked = resolved(std::string(path));
  if (!checked) {
    *refusal = cannot_open(errno);
    return -1;
  }
  if (!within_any(*checked, places)) {
    *refusal = {403, kOutside};
    return -1;
  }
  // O_DIRECTORY fails with ENOTDIR on a non-folder; O_NOFOLLOW fails with ELOOP if the last
  // component became a link after the check.
  const int fd = ::open(checked->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *refusal = cannot_open(errno);
    return -1;
  }
  // The folder opened is the one checked: a link put in its path between the
  // check and the open would show here.
  const std::optional<std::string> opened = resolved("/proc/self/fd/" + std::to_string(fd));
  if (!opened || !within_any(*opened, places)) {
    ::close(fd);
    *refusal = {403, kOutside};
    return -1;
  }
  *real = *opened;
  return fd;
}

// Whether the entry `e` of the folder `fd` (at `dir`) is a folder to list.
bool lists_as_folder(int fd, const std::string& dir, const dirent& e, bool hidden,
                     const std::vector<std::string>& places) {
  const std::string name = e.d_name;
  // Names starting with a dot are skipped unless `hidden` is set.
  if (name == "." || name == ".." || (name[0] == '.' && !hidden)) return false;
  // The cheap d_type test comes first. fstatat with flags 0 follows links, so a link to a file
  // fails S_ISDIR and is dropped.
  if (e.d_type != DT_DIR && e.d_type != DT_LNK && e.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (e.d_type == DT_DIR) return true;
  // A link (or a file system that does not say): listed only when where it
  // leads is in the places too.
  const std::optional<std::string> target = resolved(join(dir, name));
  return target && within_any(*target, places);
}

}  // namespace

std::optional<folder_listing> list_folder(const std::vector<std::string>& places,
                                          std::string_view path, bool hidden,
                                          browse_refusal* refusal) {
  folder_listing listing;
  // On success open_within has written the resolved folder into listing.path.
  const int fd = open_within(places, path, &listing.path, refusal);
  if (fd < 0) return std::nullopt;
  // If fdopendir fails, the descriptor is still ours and is closed below; otherwise closedir
  // closes it.
  std::unique_ptr<DIR, dir_closer> dir(::fdopendir(fd));
  if (dir == nullptr) {
    ::close(fd);
    *refusal = {403, "the folder cannot be read"};
    return std::nullopt;
  }
  // No parent at a place's top, so the page cannot step above a place. Otherwise the parent is
  // everything before the last slash: "/media/usb" gives "/media", and "/x" gives "/" since slash
  // is 0.
  if (std::find(places.begin(), places.end(), listing.path) == places.end()) {
    const size_t slash = listing.path.rfind('/');
    listing.parent = slash == 0 ? "/" : listing.path.substr(0, slash);
  }
  while (const dirent* e = ::readdir(dir.get())) {
    if (!lists_as_folder(fd, listing.path, *e, hidden, places)) continue;
    // Checked before pushing: exactly kMaxListed folders are kept, and truncated is set only when
    // one more qualifying folder exists.
    if (listing.folders.size() == kMaxListed) {
      listing.truncated = true;
      break;
    }
    listing.folders.push_back({e->d_name, join(listing.path, e->d_name)});
  }
  // Sorting happens after the cap, so a truncated listing holds the first 5000 in readdir order,
  // then sorted.
  std::sort(listing.folders.begin(), listing.folders.end(), name_before);
  return listing;
}

void handle_settings_route(const settings_request& r, std::string_view route) {
  // Checked before routing, so both settings and browse answer 404 without prefs.
  if (r.prefs == nullptr) {
    reply_error(r.out, 404, "settings are not available");
    return;
  }
  const std::string_view method = view(r.request->method);
  // Browse answers whatever the method.
  if (route == "browse") return browse(r);
  if (method == "GET" || method == "HEAD") {
    reply_json(r.out, 200, settings_json(*r.prefs, r.lib));
  } else {
    change_settings(r);
  }
}

}  // namespace tamsel::player
