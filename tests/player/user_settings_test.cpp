// The user's settings file: its values win over the package's, a write is
// atomic (a writer killed before its rename leaves the old file whole), and
// a file broken by hand costs one line and the defaults and is kept aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "settings/user_settings.h"

namespace tamsel::player {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes the text in binary mode, replacing any old content; the ASSERT_TRUE only ends this
// helper, so the calling test keeps running after a failed write.
void spit(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  ASSERT_TRUE(file.good()) << path;
}

// Gives each setting a package value that differs from what the tests write, so a test can tell
// which side a value came from, e.g. replaygain "auto" here against "album" in the user's file.
player_settings package_in(const std::string& settings_dir) {
  player_settings package;
  package.music_dirs = {"/srv/music"};
  package.index_dir = "/tmp/index";
  package.data_dir = "/tmp/data";
  package.settings_dir = settings_dir;
  package.audio_output = "autoaudiosink";
  package.replaygain = "auto";
  package.replaygain_preamp_db = 0;
  return package;
}

// Gathers every line that load reports; a good or missing file should report none, and a broken
// one exactly one.
std::vector<std::string> load_lines(user_settings& settings) {
  std::vector<std::string> lines;
  settings.load([&](const std::string& line) { lines.push_back(line); });
  return lines;
}

// With "/home/ana" as home, "~/Música/" becomes "/home/ana/Música": the tilde is expanded and the
// trailing slash is dropped.
TEST(UserSettings, TheUsersFileWinsOverThePackage) {
  test::temp_dir root;
  const std::string dir = root.path() + "/tamsel";
  fs::create_directories(dir);
  spit(dir + "/settings.toml",
       "MUSIC_DIRS = [\"~/Música/\", \"/media/disk/songs\"]\nREPLAYGAIN = \"album\"\n"
       "REPLAYGAIN_PREAMP = -4.5\n");
  user_settings settings(package_in(dir), "/home/ana");
  // No line means load found nothing to complain about.
  EXPECT_TRUE(load_lines(settings).empty());
  const player_settings effective = settings.effective();
  EXPECT_EQ(effective.music_dirs,
            (std::vector<std::string>{"/home/ana/Música", "/media/disk/songs"}));
  EXPECT_EQ(effective.replaygain, "album");
  EXPECT_EQ(effective.replaygain_preamp_db, -4.5);
  EXPECT_EQ(effective.audio_output, "autoaudiosink");  // left out: the package's
  EXPECT_EQ(effective.index_dir, "/tmp/index");
  const std::vector<std::string> dirs = {"/home/ana/Música", "/media/disk/songs"};
  // values() holds only what the file set, already in expanded form.
  EXPECT_EQ(settings.values().music_dirs, dirs);

  // No file at all: the package's, and no line.
  user_settings none(package_in(root.path() + "/nowhere"), "/home/ana");
  EXPECT_TRUE(load_lines(none).empty());
  EXPECT_EQ(none.effective().music_dirs, std::vector<std::string>{"/srv/music"});
}

// Saving creates the missing folders, then writes the file with owner-only permissions and leaves
// no temporary file behind.
TEST(UserSettings, SavedValuesComeBackPrivateAndWhole) {
  test::temp_dir root;
  const std::string dir = root.path() + "/config/tamsel";  // neither folder exists yet
  user_settings settings(package_in(dir), "/home/ana");
  user_values values;
  values.music_dirs = std::vector<std::string>{"/srv/a \"quoted\" folder", "/srv/ü"};
  values.replaygain = "track";
  values.replaygain_preamp_db = 2.25;
  values.audio_output = "alsasink device=hw:1";
  std::string err;
  // A fatal assertion here, so the checks below never run against a failed save; err carries the
  // reason.
  ASSERT_TRUE(settings.save(values, &err)) << err;
  EXPECT_EQ(settings.values(), values);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/settings.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A second object reads the saved file from disk, so this checks the round trip and not the
  // in-memory copy.
  user_settings again(package_in(dir), "/home/ana");
  EXPECT_TRUE(load_lines(again).empty());
  EXPECT_EQ(again.values(), values);

  // A setting reset to the package's is left out of the file.
  ASSERT_TRUE(settings.save(user_values{}, &err)) << err;
  // Searching for "REPLAYGAIN" also covers REPLAYGAIN_PREAMP, which contains it, so both keys must
  // be gone.
  EXPECT_EQ(slurp(dir + "/settings.toml").find("REPLAYGAIN"), std::string::npos);

  // A folder that cannot be made: one line, and nothing changed.
  spit(root.path() + "/file", "x");
  // "file" is a regular file, so no folder can be made at "file/tamsel".
  user_settings blocked(package_in(root.path() + "/file/tamsel"), "/home/ana");
  EXPECT_FALSE(blocked.save(values, &err));
  // The error names the blocking path and stays on one line.
  EXPECT_NE(err.find(root.path() + "/file"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  // A failed save leaves the held values as they were, here still the defaults.
  EXPECT_EQ(blocked.values(), user_values{});
}

TEST(UserSettings, AWriterKilledBeforeItsRenameLeavesTheOldFile) {
  test::temp_dir root;
  const std::string dir = root.path() + "/tamsel";
  std::string err;
  // The folder does not exist yet, so this call also has to create it.
  ASSERT_TRUE(write_file_atomically(dir, "settings.toml", "REPLAYGAIN = \"off\"\n", &err)) << err;
  const std::string before = slurp(dir + "/settings.toml");

  // SIGKILL kills the writer from inside the hook, while 0 makes the hook call _exit(3); either
  // way the writer stops at the hook, before its rename.
  for (const int how : {SIGKILL, 0}) {
    SCOPED_TRACE(how == 0 ? "_exit" : "SIGKILL");
    // Forking keeps the killed writer in its own process, so the test process survives.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string child_err;
      write_file_atomically(dir, "settings.toml", std::string(100000, '#') + "\n", &child_err,
                            [how] {
                              // raise(SIGKILL) does not return, so _exit(3) is reached only when
                              // how is 0.
                              if (how != 0) ::raise(how);
                              ::_exit(3);
                            });
      ::_exit(0);  // not reached: the hook ends the writer first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (how != 0) {
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      // Exit status 3 shows the hook ended the child; 0 would mean the write ran to the end.
      EXPECT_EQ(WEXITSTATUS(status), 3);
    }
    // The 100001-byte text never replaced the file; it still holds the first write byte for byte.
    EXPECT_EQ(slurp(dir + "/settings.toml"), before);
    user_settings settings(package_in(dir), "/home/ana");
    EXPECT_TRUE(load_lines(settings).empty());
    // The old file still loads without a line and keeps its value.
    EXPECT_EQ(settings.effective().replaygain, "off");
  }
}

// The names in `dir` that start with ".settings.toml.".
std::vector<std::string> temporaries_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // filename() yields a path, which converts to the string to be matched.
    const std::string name = entry.path().filename();
    if (name.starts_with(".settings.toml.")) names.push_back(name);
  }
  return names;
}

// Sets both the access and modification times to now minus the given seconds; AT_SYMLINK_NOFOLLOW
// changes a link's own times and not its target's.
void age(const std::string& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // With 120, both times fall two minutes in the past.
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a writer that died before its rename left is gone at the next start,
// once it is old enough not to be another player's write under way; nothing
// else in the folder is touched, and no link is followed.
TEST(UserSettings, TheNextStartRemovesWhatADeadWriterLeftAndNothingElse) {
  test::temp_dir root;
  const std::string dir = root.path() + "/tamsel";
  std::string err;
  ASSERT_TRUE(write_file_atomically(dir, "settings.toml", "REPLAYGAIN = \"off\"\n", &err)) << err;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string child_err;
    // This writer is killed at the hook and leaves its temporary file in the folder.
    write_file_atomically(dir, "settings.toml", "REPLAYGAIN = \"track\"\n", &child_err,
                          [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> left = temporaries_in(dir);
  // Exactly one temporary file is left, and its name is the one to check later.
  ASSERT_EQ(left.size(), 1u);
  // Aging it by 120 seconds makes it old enough to count as abandoned.
  age(dir + "/" + left[0], 120);

  // The link's target is aged as well, so only being a link can keep the link entry.
  const std::string outside = root.path() + "/outside.toml";
  spit(outside, "x");
  age(outside, 120);
  struct entry {
    std::string name;
    enum { file, folder, link } kind;
    int age_seconds;
    bool stays;
  };
  // Only the first row has the shape of a real temporary file and is old enough to go; each other
  // row differs in one way: age, length, a non-alphanumeric character, a suffix, a prefix, the
  // base name or its kind.
  const entry table[] = {
      {".settings.toml.aB3xY9", entry::file, 120, false},  // the same pattern
      {".settings.toml.aB3xY8", entry::file, 5, true},     // a write still under way
      {".settings.toml.aB3xY", entry::file, 120, true},    // five characters
      {".settings.toml.aB3xY90", entry::file, 120, true},  // seven
      {".settings.toml.aB3-Y9", entry::file, 120, true},
      {".settings.toml.aB3xY9~", entry::file, 120, true},
      {"settings.toml.aB3xY9", entry::file, 120, true},
      {".settings.tomlXaB3xY9", entry::file, 120, true},
      {".other.toml.aB3xY9", entry::file, 120, true},
      {".settings.toml.bad", entry::file, 120, true},
      {"notes.txt", entry::file, 120, true},
      {".settings.toml.Link01", entry::link, 120, true},  // a link, to a file old enough
      {".settings.toml.Fold01", entry::folder, 120, true},
  };
  for (const entry& e : table) {
    const std::string path = dir + "/" + e.name;
    if (e.kind == entry::file) spit(path, "x");
    if (e.kind == entry::folder) fs::create_directory(path);
    // age() then changes the link itself, since it does not follow links.
    if (e.kind == entry::link) fs::create_symlink(outside, path);
    age(path, e.age_seconds);
  }

  // By the time load returns, the cleanup has run.
  user_settings settings(package_in(dir), "/home/ana");
  EXPECT_TRUE(load_lines(settings).empty());
  EXPECT_EQ(settings.effective().replaygain, "off");
  // symlink_status does not follow links, so a link that is removed, or that points nowhere, is
  // judged by its own entry.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + left[0])));
  for (const entry& e : table) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + e.name)), e.stays) << e.name;
  }
  EXPECT_EQ(slurp(outside), "x");
  // The real settings file is left unchanged.
  EXPECT_EQ(slurp(dir + "/settings.toml"), "REPLAYGAIN = \"off\"\n");
}

TEST(UserSettings, ABrokenFileGivesOneLineTheDefaultsAndIsKeptAside) {
  struct broken_case {
    std::string text;
    std::string says;  // a part of the line
  };
  const broken_case table[] = {
      {"REPLAYGAIN = \"album\"\nMUSIC_DIRS = [\"/a\"", "settings.toml:2:"},
      {"REPLAYGAIN = \"loud\"\n", "REPLAYGAIN: must be \"off\""},
      {"REPLAYGAIN = 3\n", "REPLAYGAIN: must be a string"},
      {"REPLAYGAIN_PREAMP = 99\n", "REPLAYGAIN_PREAMP: must be a number of dB from -20 to 20"},
      {"REPLAYGAIN_PREAMP = inf\n", "REPLAYGAIN_PREAMP"},
      {"MUSIC_DIRS = \"/srv/music\"\n", "MUSIC_DIRS: must be a list of folders"},
      {"MUSIC_DIRS = [\"Music\"]\n", "must be an absolute path"},
      {"MUSIC_DIRS = [1]\n", "each folder must be a string"},
      {"AUDIO_OUTPUT = \"\"\n", "AUDIO_OUTPUT"},
      {"AUDIO_OUTPUT = \"a\\nb\"\n", "control characters"},
      {"SERVER_PORT = 80\n", "SERVER_PORT: not a setting of this file"},
      {"\xff\xfe binary", "not valid TOML"},
      {std::string(2 << 20, '#'), "larger than 1 MiB"},
  };
  for (const broken_case& c : table) {
    SCOPED_TRACE(c.says);
    // A new folder for each case, so one case's ".bad" file cannot shift the next case to
    // ".bad.2".
    test::temp_dir root;
    const std::string dir = root.path() + "/tamsel";
    fs::create_directories(dir);
    const std::string path = dir + "/settings.toml";
    spit(path, c.text);
    user_settings settings(package_in(dir), "/home/ana");
    const std::vector<std::string> lines = load_lines(settings);
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 is a starts-with test: the line begins with the file's path.
    EXPECT_EQ(lines[0].rfind(path, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("the defaults are used"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(path + ".bad"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
    EXPECT_EQ(settings.values(), user_values{});
    EXPECT_EQ(settings.effective().replaygain, "auto");
    // The broken file has been moved away, not copied, and it holds exactly the same bytes.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(slurp(path + ".bad"), c.text);
  }
}

TEST(UserSettings, AnEarlierBadFileIsNeverOverwritten) {
  test::temp_dir root;
  const std::string dir = root.path() + "/tamsel";
  fs::create_directories(dir);
  const std::string path = dir + "/settings.toml";
  spit(path + ".bad", "the first broken file");
  spit(path, "REPLAYGAIN = ");
  // An empty home is enough here, since no value uses a tilde.
  user_settings settings(package_in(dir), "");
  const std::vector<std::string> lines = load_lines(settings);
  ASSERT_EQ(lines.size(), 1u);
  // ".bad" is taken, so the new file goes to the first free numbered name.
  EXPECT_NE(lines[0].find(path + ".bad.2"), std::string::npos) << lines[0];
  EXPECT_EQ(slurp(path + ".bad"), "the first broken file");
  EXPECT_EQ(slurp(path + ".bad.2"), "REPLAYGAIN = ");

  // A folder in the file's place is moved aside the same way.
  fs::create_directory(path);
  user_settings folder(package_in(dir), "");
  const std::vector<std::string> folder_lines = load_lines(folder);
  ASSERT_EQ(folder_lines.size(), 1u);
  EXPECT_NE(folder_lines[0].find("not a regular file"), std::string::npos) << folder_lines[0];
  // ".bad" and ".bad.2" are taken, so the folder moves to ".bad.3".
  EXPECT_TRUE(fs::is_directory(path + ".bad.3"));
}

TEST(UserSettings, ValueChecks) {
  std::string out, why;
  // The tilde is expanded and the doubled and trailing slashes are removed.
  EXPECT_TRUE(normalize_folder("~/Music//", "/home/ana", &out, &why));
  EXPECT_EQ(out, "/home/ana/Music");
  // A tilde with an empty home cannot be expanded, so it is refused.
  EXPECT_FALSE(normalize_folder("~/Music", "", &out, &why));
  EXPECT_NE(why.find("needs a home directory"), std::string::npos) << why;
  EXPECT_FALSE(normalize_folder("Music", "/home/ana", &out, &why));
  EXPECT_FALSE(normalize_folder("", "/home/ana", &out, &why));
  // The length is given so the string keeps its embedded NUL, which has to be rejected.
  EXPECT_FALSE(normalize_folder(std::string("/a\0b", 4), "/home/ana", &out, &why));

  test::temp_dir root;
  spit(root.path() + "/file", "x");
  // Three outcomes are checked with their own wording: a real folder passes, a regular file is
  // "not a folder", and a missing path "does not exist".
  EXPECT_TRUE(check_readable_folder(root.path(), &why)) << why;
  EXPECT_FALSE(check_readable_folder(root.path() + "/file", &why));
  EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;
  EXPECT_FALSE(check_readable_folder(root.path() + "/missing", &why));
  EXPECT_NE(why.find("does not exist"), std::string::npos) << why;
}

}  // namespace
}  // namespace tamsel::player
