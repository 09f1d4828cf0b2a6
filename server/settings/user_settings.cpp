/*
 * Keeps the user's own settings.toml in the settings folder, whose keys override the package's
 * config.toml. load first clears stale temporary files, then reads a small regular file and parses
 * and validates each key; on any failure it moves the file aside, warns and keeps the values it
 * held before. save writes the whole file through write_file_atomically while holding the mutex,
 * and replaces the held values only once the write succeeded. values and effective read them under
 * the same mutex, and effective lays each set value over the package settings.
 */
#include "settings/user_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include "base/escape.h"
#include "base/toml.h"

namespace tamsel::player {
namespace {

constexpr const char* kFileName = "settings.toml";
// A settings file is a few lines; anything this large was not written here.
constexpr off_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxValueBytes = 4096;
// How long a temporary file must have been left alone to be taken for the
// remains of a write that died: a write takes milliseconds.
constexpr time_t kStaleTemporarySeconds = 60;

// ".NAME.XXXXXX" as mkostemp fills it in: six ASCII letters or digits.
bool is_temporary_name(std::string_view entry, std::string_view name) {
  // ".NAME." plus six characters: for "settings.toml" (13 characters) only 21-character names such
  // as ".settings.toml.a1B2c3" match.
  constexpr size_t kRandomChars = 6;
  if (entry.size() != name.size() + 2 + kRandomChars || entry[0] != '.' ||
      entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
    return false;
  }
  for (char c : entry.substr(name.size() + 2)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// A file descriptor closed on every path out.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership so the caller can close the descriptor itself and check the result, which
  // the destructor ignores.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Creates `dir` and its missing parents, each new one with mode 0700; the
// last one, ours, is made 0700 even when it was there (the settings say
// which folders the user plays, which is nobody else's business).
bool make_private_dir(const std::string& dir, std::string* err) {
  // Walks each prefix that ends before a slash, starting past the first character so the root is
  // never made: "/a/b" tries "/a", then "/a/b". EEXIST is accepted for any of them; the kind of
  // entry is checked after the loop.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *err = part + ": cannot create the folder: " + errno_text(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = dir + ": not a folder";
    return false;
  }
  // Only a folder owned by this user is tightened, and only when group or others have any bit; a
  // failed chmod is not an error.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that arrives before anything was written is retried; a short write just continues
    // with the rest.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads at most kMaxFileBytes of a regular file; false with `*why`.
// `*missing` says the file is not there at all (not an error).
bool read_small_file(const std::string& path, std::string* text, bool* missing, std::string* why) {
  *missing = false;
  // O_NONBLOCK keeps an open of a FIFO placed at the path from hanging; the fstat below then
  // rejects anything that is not a regular file.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return false;
    }
    *why = "cannot open: " + errno_text(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (st.st_size > kMaxFileBytes) {
    *why = "larger than 1 MiB, not a settings file";
    return false;
  }
  // Read to the end whatever fstat said: the file may have grown or shrunk.
  text->clear();
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read: " + errno_text(errno);
      return false;
    }
    // End of file is the only successful way out of the loop.
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxFileBytes)) {
      *why = "larger than 1 MiB, not a settings file";
      return false;
    }
  }
}

// Moves `path` aside as PATH.bad, or PATH.bad.2 ... when those are taken: a
// broken file is the user's work and is never overwritten. Returns the new
// name, "" when it could not be moved.
std::string move_aside(const std::string& path) {
  for (int n = 1; n <= 100; ++n) {
    const std::string bad = path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing an earlier .bad
    // file, so the loop tries the next number, up to PATH.bad.100.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
      return bad;
    }
    // Any other error, such as the file having gone, gives up at once.
    if (errno != EEXIST) return "";
  }
  return "";
}

bool string_value(const toml::node& node, std::string* out) {
  if (!node.is_string()) return false;
  *out = node.as_string()->get();
  return true;
}

}  // namespace

bool check_replaygain_name(std::string_view name, std::string* why) {
  if (name == "off" || name == "track" || name == "album" || name == "auto") return true;
  *why = "must be \"off\", \"track\", \"album\" or \"auto\", not \"" +
         escape_control_characters(name.substr(0, 64)) + "\"";
  return false;
}

bool check_replaygain_preamp(double db, std::string* why) {
  // isfinite rejects NaN and the infinities before the range test.
  if (std::isfinite(db) && db >= -20 && db <= 20) return true;
  *why = "must be a number of dB from -20 to 20";
  return false;
}

bool check_audio_output_text(std::string_view description, std::string* why) {
  if (description.empty() || description.size() > kMaxValueBytes) {
    *why = "must be a GStreamer sink description of 1 to 4096 bytes";
    return false;
  }
  for (const char c : description) {
    // Bytes below 0x20 and 0x7f (DEL) are refused; bytes of 0x80 and above, as in UTF-8, pass.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *why = "must not contain control characters";
      return false;
    }
  }
  return true;
}

bool normalize_folder(std::string_view raw, const std::string& home, std::string* out,
                      std::string* why) {
  if (raw.empty()) {
    *why = "a folder must not be empty";
    return false;
  }
  if (raw.size() > kMaxValueBytes) {
    *why = "a folder's path is longer than 4096 bytes";
    return false;
  }
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *why = "a folder must not contain control characters";
      return false;
    }
  }
  std::string path(raw);
  // Only "~" and "~/..." are expanded; "~user" is left as it is and fails the absolute-path check.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    if (home.empty()) {
      *why = "\"" + path + "\" needs a home directory";
      return false;
    }
    path = home + path.substr(1);
  }
  // path is never empty here: raw was not, and expansion only puts a non-empty home in front.
  if (path[0] != '/') {
    *why = "a folder must be an absolute path or start with ~/, not \"" + path + "\"";
    return false;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  *out = std::move(path);
  return true;
}

bool check_readable_folder(const std::string& path, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why =
        "\"" + escape_control_characters(path) + "\" " +
        (errno == ENOENT ? std::string("does not exist") : "cannot be read: " + errno_text(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "\"" + escape_control_characters(path) + "\" is not a folder";
    return false;
  }
  // Both read and search permission: listing a folder needs R_OK and entering it X_OK. access
  // checks the real user, not the effective one.
  if (::access(path.c_str(), R_OK | X_OK) != 0) {
    *why = "\"" + escape_control_characters(path) + "\" cannot be read: " + errno_text(errno);
    return false;
  }
  return true;
}

namespace {

// A string value; false with `*why` naming the type found.
bool read_string(const toml::node& node, std::string* out, std::string* why) {
  if (string_value(node, out)) return true;
  *why = "must be a string, not " + describe_toml_type(node);
  return false;
}

bool read_folders(const toml::node& node, const std::string& home, std::vector<std::string>* out,
                  std::string* why) {
  const toml::array* list = node.as_array();
  if (list == nullptr) {
    *why = "must be a list of folders, not " + describe_toml_type(node);
    return false;
  }
  // The list may be empty; effective then keeps the package's folders.
  if (list->size() > kMaxMusicDirs) {
    *why = "at most 64 folders";
    return false;
  }
  for (const toml::node& item : *list) {
    std::string raw, folder;
    if (!string_value(item, &raw)) {
      *why = "each folder must be a string, not " + describe_toml_type(item);
      return false;
    }
    if (!normalize_folder(raw, home, &folder, why)) return false;
    out->push_back(std::move(folder));
  }
  return true;
}

// One key of the file into `values`; false with `*why`.
bool read_user_value(std::string_view key, const toml::node& node, const std::string& home,
                     user_values* values, std::string* why) {
  std::string text;
  if (key == "MUSIC_DIRS") {
    std::vector<std::string> dirs;
    if (!read_folders(node, home, &dirs, why)) return false;
    values->music_dirs = std::move(dirs);
  } else if (key == "REPLAYGAIN") {
    if (!read_string(node, &text, why) || !check_replaygain_name(text, why)) return false;
    values->replaygain = text;
  } else if (key == "REPLAYGAIN_PREAMP") {
    std::optional<double> db;
    // Integers and floats both count; a NaN float fails the range check.
    if (node.is_integer()) db = static_cast<double>(node.as_integer()->get());
    if (node.is_floating_point()) db = node.as_floating_point()->get();
    if (!db || !check_replaygain_preamp(*db, why)) {
      *why = "must be a number of dB from -20 to 20";
      return false;
    }
    values->replaygain_preamp_db = db;
  } else if (key == "AUDIO_OUTPUT") {
    if (!read_string(node, &text, why) || !check_audio_output_text(text, why)) return false;
    values->audio_output = text;
  } else {
    // Not taken as a typo to ignore: the next save would drop it unseen.
    *why = "not a setting of this file (MUSIC_DIRS, REPLAYGAIN, REPLAYGAIN_PREAMP, AUDIO_OUTPUT)";
    return false;
  }
  return true;
}

}  // namespace

bool parse_user_values(std::string_view text, const std::string& path, const std::string& home,
                       user_values* out, std::string* err) {
  toml::table table;
  if (!parse_toml(text, path, &table, err)) return false;
  user_values values;
  // The first bad key stops the parse and leaves `*out` as it was; the key is escaped in the
  // message because it comes from the file.
  for (const auto& [key, node] : table) {
    std::string why;
    if (!read_user_value(key.str(), node, home, &values, &why)) {
      *err = path + ": " + escape_control_characters(key.str()) + ": " + why;
      return false;
    }
  }
  *out = std::move(values);
  return true;
}

// Only values that are set are written, so unset keys keep coming from config.toml; with nothing
// set the file holds just the two comment lines.
std::string user_values_text(const user_values& values) {
  toml::table table;
  if (values.music_dirs) {
    toml::array dirs;
    for (const std::string& dir : *values.music_dirs) dirs.push_back(dir);
    table.insert("MUSIC_DIRS", std::move(dirs));
  }
  if (values.replaygain) table.insert("REPLAYGAIN", *values.replaygain);
  if (values.replaygain_preamp_db) table.insert("REPLAYGAIN_PREAMP", *values.replaygain_preamp_db);
  if (values.audio_output) table.insert("AUDIO_OUTPUT", *values.audio_output);
  std::ostringstream text;
  text << "# The Tamsel player's settings, as chosen in its Preferences page.\n"
          "# What this file leaves out comes from the player's own config.toml.\n";
  if (!table.empty()) text << table << "\n";
  return text.str();
}

std::vector<std::string> music_dirs_of(const player_settings& settings) {
  return settings.music_dirs;
}

bool write_file_atomically(const std::string& dir, const std::string& name, std::string_view text,
                           std::string* err, const std::function<void()>& before_rename) {
  if (!make_private_dir(dir, err)) return false;
  unique_fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    *err = dir + ": cannot open the folder: " + errno_text(errno);
    return false;
  }
  // The temporary sits in the target's folder so the rename stays within one filesystem; mkostemp
  // replaces the six X's.
  std::string temp = dir + "/." + name + ".XXXXXX";
  // mkostemp makes the file with mode 0600, and a name no other writer has.
  unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    *err = dir + ": cannot create a file: " + errno_text(errno);
    return false;
  }
  const std::string target = dir + "/" + name;
  auto fail = [&](const std::string& what) {
    // errno is saved first because unlink may change it.
    const int error = errno;
    ::unlink(temp.c_str());
    *err = target + ": cannot be written (" + what + "): " + errno_text(error);
    return false;
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  if (!write_all(fd.get(), text)) return fail("write");
  // The data reaches the disk before the rename, so after a crash the name holds either the old
  // file or the complete new one.
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (::close(fd.release()) != 0) return fail("close");
  // before_rename runs once the temporary is complete and closed, but before it replaces the
  // target.
  if (before_rename) before_rename();
  // rename replaces the target in one step; a failure removes the temporary and leaves the old
  // file as it was.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename");
  // The rename itself is on disk once the folder is.
  if (::fsync(dir_fd.get()) != 0) {
    *err = dir + ": cannot sync the folder: " + errno_text(errno);
    return false;
  }
  return true;
}

void remove_stale_temporaries(const std::string& dir, const std::string& name) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The listing owns the descriptor from here on.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  // Taken once, so each entry's age is measured against the same moment.
  const time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_temporary_name(entry->d_name, name)) continue;
    struct stat st {};
    // The entry itself, never what a link names; unlinkat removes the
    // entry, so a file swapped for a link meanwhile loses only the link.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files of this user are removed; a folder or another user's file with a matching
    // name stays.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A file younger than a minute may belong to a write still running, so it is left.
    if (now - st.st_mtime < kStaleTemporarySeconds) continue;
    ::unlinkat(fd, entry->d_name, 0);
  }
}

// The settings folder and file path are fixed at construction from the package's SETTINGS_DIR.
user_settings::user_settings(player_settings package, std::string home)
    : package_(std::move(package)),
      home_(std::move(home)),
      dir_(package_.settings_dir),
      path_(package_.settings_dir + "/" + kFileName) {}

void user_settings::load(const warn_function& warn) {
  // Leftovers of an interrupted write are cleared before the file itself is read.
  remove_stale_temporaries(dir_, kFileName);
  std::string text, why;
  bool missing = false;
  user_values values;
  if (!read_small_file(path_, &text, &missing, &why)) {
    // No file is the normal first run: nothing is moved and no warning is given.
    if (missing) return;
    why = path_ + ": " + why;
  } else if (parse_user_values(text, path_, home_, &values, &why)) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = std::move(values);
    return;
  }
  // Reached on a read or parse failure; the held values stay as they were.
  const std::string bad = move_aside(path_);
  warn(why + "; the defaults are used" +
       (bad.empty() ? " (the file could not be moved aside)" : ", the file is kept as " + bad));
}

user_values user_settings::values() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

player_settings user_settings::effective() const {
  player_settings out = package_;
  // Takes a copy under the lock, so the merge below runs without holding it.
  const user_values values = this->values();
  // An empty MUSIC_DIRS list counts as unset, so the package's folders are kept.
  if (values.music_dirs && !values.music_dirs->empty()) out.music_dirs = *values.music_dirs;
  if (values.replaygain) out.replaygain = *values.replaygain;
  if (values.replaygain_preamp_db) out.replaygain_preamp_db = *values.replaygain_preamp_db;
  if (values.audio_output) out.audio_output = *values.audio_output;
  return out;
}

bool user_settings::save(const user_values& values, std::string* err) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is held across the write so two saves cannot interleave, and values_ changes only
  // after the file and its folder are synced.
  if (!write_file_atomically(dir_, kFileName, user_values_text(values), err)) return false;
  values_ = values;
  return true;
}

}  // namespace tamsel::player
