// The player backend's pieces that stand alone: its settings, the search
// text to FTS5 translation and the query string reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "api/query_params.h"
#include "index/search_expression.h"
#include "index/sort_key.h"
#include "settings/settings.h"

namespace tamsel::player {
namespace {

settings_environment home_only() {
  settings_environment env;
  env.home = "/home/ana";
  env.xdg_config_home = "/nonexistent-config";  // no user-dirs.dirs there
  return env;
}

// Each row is read with parse_player_settings and either gives the two folders or fails with a
// message holding the row's fragment. Row by row: "~/Songs/" expands and loses its trailing slash,
// a folder that does not exist is still accepted, and "~ana/Music" is refused because only a bare
// "~" or "~/" is expanded. With no home, "~/x" fails, and so does an empty file, since no default
// music folder can be made.
TEST(PlayerSettings, ValuesDefaultsAndErrors) {
  struct settings_case {
    std::string toml;
    settings_environment env;
    std::string music_dir, index_dir;  // when it parses (music_dir: the folders, joined with ;)
    std::string error;                 // else a part of the message
  };
  // An absolute XDG_CACHE_HOME replaces home/.cache as the index's parent, as the second row
  // expects.
  settings_environment cache = home_only();
  cache.xdg_cache_home = "/var/cache/ana";
  settings_environment relative_cache = home_only();
  // A relative XDG_CACHE_HOME is ignored, so the third row gets the same index folder as the
  // first.
  relative_cache.xdg_cache_home = "cache";
  // Default-constructed, so no home is known at all; rows using it check the "needs a home
  // directory" and "not set" errors.
  settings_environment no_home;
  // The multi-folder rows show the merge: MUSIC_DIR comes first, then MUSIC_DIRS in order with
  // duplicates dropped after trailing slashes are removed, so "/a" plus ["/b", "/a", "/b/"] gives
  // "/a;/b". An error names the key, and for a list also the element's index, as in MUSIC_DIRS[1].
  const settings_case table[] = {
      {"", home_only(), "/home/ana/Music", "/home/ana/.cache/tamsel", ""},
      {"", cache, "/home/ana/Music", "/var/cache/ana/tamsel", ""},
      {"", relative_cache, "/home/ana/Music", "/home/ana/.cache/tamsel", ""},
      {"MUSIC_DIR = \"~/Songs/\"\nINDEX_DIR = \"/tmp/x\"", home_only(), "/home/ana/Songs", "/tmp/x",
       ""},
      {"MUSIC_DIR = \"~\"", home_only(), "/home/ana", "/home/ana/.cache/tamsel", ""},
      {"MUSIC_DIR = \"/srv/música\"", home_only(), "/srv/música", "/home/ana/.cache/tamsel", ""},
      {"MUSIC_DIR = \"/does/not/exist\"", home_only(), "/does/not/exist", "/home/ana/.cache/tamsel",
       ""},
      {"MUSIC_DIR = 5", home_only(), "", "", "MUSIC_DIR: must be a string"},
      {"MUSIC_DIR = \"\"", home_only(), "", "", "MUSIC_DIR: must not be empty"},
      {"MUSIC_DIR = \"Music\"", home_only(), "", "", "MUSIC_DIR: must be an absolute path"},
      {"MUSIC_DIR = \"~ana/Music\"", home_only(), "", "", "MUSIC_DIR: must be an absolute path"},
      {"INDEX_DIR = [\"/a\"]", home_only(), "", "", "INDEX_DIR: must be a string"},
      {"MUSIC_DIR = \"a\\nb\"", home_only(), "", "", "\"a\\nb\""},
      {"MUSIC_DIR = \"~/x\"", no_home, "", "", "needs a home directory"},
      {"", no_home, "", "", "MUSIC_DIR: not set"},
      {"MUSIC_DIR = ", home_only(), "", "", "config.toml:1:"},
      // Several folders: MUSIC_DIR's first, each once.
      {"MUSIC_DIRS = [\"~/Music\", \"/media/disk/\"]", home_only(), "/home/ana/Music;/media/disk",
       "/home/ana/.cache/tamsel", ""},
      {"MUSIC_DIR = \"/a\"\nMUSIC_DIRS = [\"/b\", \"/a\", \"/b/\"]", home_only(), "/a;/b",
       "/home/ana/.cache/tamsel", ""},
      {"MUSIC_DIRS = \"/a\"", home_only(), "", "", "MUSIC_DIRS: must be a list"},
      {"MUSIC_DIRS = []", home_only(), "", "", "MUSIC_DIRS: must name at least one folder"},
      {"MUSIC_DIRS = [\"/a\", 3]", home_only(), "", "", "MUSIC_DIRS[1]: must be a string"},
      {"MUSIC_DIRS = [\"rel\"]", home_only(), "", "", "MUSIC_DIRS[0]: must be an absolute path"},
  };
  // Every row parses into a fresh player_settings and error string, so nothing from an earlier row
  // can leak into the next.
  for (const settings_case& c : table) {
    // Tags any failure inside the loop with the row's TOML text, because the rows have no other
    // name.
    SCOPED_TRACE(c.toml);
    player_settings settings;
    std::string err;
    // The second argument is the name shown in messages; each error must start with it, and a
    // syntax error adds line and column, as the "config.toml:1:" row expects.
    const bool ok = parse_player_settings(c.toml, "server/config.toml", c.env, &settings, &err);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << err;
      std::string dirs;
      // Joins music_dirs with ';' so a whole list compares as one string; the first folder gets no
      // separator, so {"/a", "/b"} becomes "/a;/b".
      for (const std::string& dir : settings.music_dirs) dirs += (dirs.empty() ? "" : ";") + dir;
      EXPECT_EQ(dirs, c.music_dir);
      EXPECT_EQ(settings.index_dir, c.index_dir);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      // rfind with position 0 can only match at the start, so this passes only when the message
      // begins with the display name given to the parser.
      EXPECT_EQ(err.rfind("server/config.toml", 0), 0u) << err;
      // Messages stay on one line; the "a\nb" row checks that a bad value is shown escaped, in
      // quotes, instead of with its raw newline.
      EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
  }
}

// The same table style for the playback keys. With nothing set, the defaults are
// .local/share/tamsel under the home, autoaudiosink, "auto" and a preamp of 0; explicit values
// pass through unchanged, and wrong types, an empty output, an unknown mode, 30 dB, a string and
// nan are refused.
TEST(PlayerSettings, TheUsersDataAndPlayback) {
  struct settings_case {
    std::string toml;
    settings_environment env;
    std::string data_dir, audio_output, replaygain;  // when it parses
    double preamp;
    std::string error;  // else a part of the message
  };
  settings_environment data = home_only();
  // The trailing slash must not be doubled: "/srv/ana-data/" yields "/srv/ana-data/tamsel".
  data.xdg_data_home = "/srv/ana-data/";
  settings_environment relative_data = home_only();
  // A relative XDG_DATA_HOME is ignored, like the relative cache home above, and the default under
  // the home is used.
  relative_data.xdg_data_home = "data";
  const settings_case table[] = {
      {"", home_only(), "/home/ana/.local/share/tamsel", "autoaudiosink", "auto", 0, ""},
      {"", data, "/srv/ana-data/tamsel", "autoaudiosink", "auto", 0, ""},
      {"", relative_data, "/home/ana/.local/share/tamsel", "autoaudiosink", "auto", 0, ""},
      {"DATA_DIR = \"~/d\"\nAUDIO_OUTPUT = \"alsasink device=hw:1\"\nREPLAYGAIN = \"album\"\n"
       "REPLAYGAIN_PREAMP = -3.5",
       home_only(), "/home/ana/d", "alsasink device=hw:1", "album", -3.5, ""},
      {"REPLAYGAIN = \"off\"\nREPLAYGAIN_PREAMP = 6", home_only(), "/home/ana/.local/share/tamsel",
       "autoaudiosink", "off", 6, ""},
      {"DATA_DIR = \"rel\"", home_only(), "", "", "", 0, "DATA_DIR: must be an absolute path"},
      {"AUDIO_OUTPUT = \"\"", home_only(), "", "", "", 0, "AUDIO_OUTPUT: must be a non-empty"},
      {"AUDIO_OUTPUT = 1", home_only(), "", "", "", 0, "AUDIO_OUTPUT: must be a string"},
      {"REPLAYGAIN = \"loud\"", home_only(), "", "", "", 0, "REPLAYGAIN: must be \"off\""},
      {"REPLAYGAIN = true", home_only(), "", "", "", 0, "REPLAYGAIN: must be a string"},
      {"REPLAYGAIN_PREAMP = 30", home_only(), "", "", "", 0, "REPLAYGAIN_PREAMP: must be a number"},
      {"REPLAYGAIN_PREAMP = \"3\"", home_only(), "", "", "", 0, "REPLAYGAIN_PREAMP"},
      {"REPLAYGAIN_PREAMP = nan", home_only(), "", "", "", 0, "REPLAYGAIN_PREAMP"},
  };
  for (const settings_case& c : table) {
    SCOPED_TRACE(c.toml);
    player_settings settings;
    std::string err;
    const bool ok = parse_player_settings(c.toml, "server/config.toml", c.env, &settings, &err);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << err;
      EXPECT_EQ(settings.data_dir, c.data_dir);
      EXPECT_EQ(settings.audio_output, c.audio_output);
      EXPECT_EQ(settings.replaygain, c.replaygain);
      // An exact double comparison holds here because 0, 6 and -3.5 are all exactly representable
      // and are only copied from the TOML.
      EXPECT_EQ(settings.replaygain_preamp_db, c.preamp);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      // Unlike the folder test, these messages are not checked for newlines; only the prefix and
      // the fragment are.
      EXPECT_EQ(err.rfind("server/config.toml", 0), 0u) << err;
    }
  }
}

// music_dir_from_user_dirs reads the XDG_MUSIC_DIR line of a user-dirs.dirs text, replaces $HOME
// with the given home, keeps an escaped quote and drops a trailing slash. It returns "" when the
// value is the home itself, relative, unterminated or unquoted, or when the key is missing;
// comments and other keys are skipped.
TEST(PlayerSettings, MusicDirFromUserDirs) {
  const std::pair<std::string, std::string> table[] = {
      {"XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "/home/ana/Musik"},
      {"# a comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"/srv/music/\"\n",
       "/srv/music"},
      {"XDG_MUSIC_DIR=\"$HOME/Mus\\\"ik\"", "/home/ana/Mus\"ik"},
      {"XDG_MUSIC_DIR=\"$HOME\"\n", ""},  // disabled
      {"XDG_MUSIC_DIR=\"relative\"\n", ""},
      {"XDG_MUSIC_DIR=\"$HOME/unterminated\n", ""},
      {"XDG_MUSIC_DIR=$HOME/unquoted\n", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : table) {
    // The input text is printed on failure because the pairs carry no other label.
    EXPECT_EQ(music_dir_from_user_dirs(text, "/home/ana"), expected) << text;
  }
}

// fts_match_expression splits on whitespace and turns each word into a quoted prefix term,
// doubling inner quotes. Column filters, NEAR, parentheses and OR/AND/NOT therefore become plain
// text instead of FTS5 syntax. Words made only of the symbols in the "- * \" ()" row are dropped,
// which leaves an empty expression.
TEST(PlayerSearch, UserTextBecomesQuotedPrefixes) {
  const std::pair<std::string, std::string> table[] = {
      {"intro", "\"intro\"*"},
      {"  mar   salgado ", "\"mar\"* \"salgado\"*"},
      {"title:intro", "\"title:intro\"*"},
      {"a\"b", "\"a\"\"b\"*"},
      {"NEAR(a b)", "\"NEAR(a\"* \"b)\"*"},
      {"OR AND NOT", "\"OR\"* \"AND\"* \"NOT\"*"},
      {"Beyoncé", "\"Beyoncé\"*"},
      {"- * \" ()", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(fts_match_expression(text), expected) << text;
  }
  // Forty distinct words, well past the cap, to show that the extra words are cut.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  const std::string expression = fts_match_expression(many);
  // None of the words contains '*', so each kept word adds exactly one star and the count of stars
  // is the number of words kept.
  EXPECT_EQ(std::count(expression.begin(), expression.end(), '*'), kMaxSearchWords);
}

// query_param decodes %XX escapes and '+' as a space, and matches names whole, so "qq" is not "q".
// A name with an empty value, or with no '=' at all, gives "", while an absent name gives nullopt.
TEST(PlayerQuery, ParametersDecodeOrAreMalformed) {
  bool malformed = false;
  EXPECT_EQ(query_param("q=a%20b+c&limit=5", "q", &malformed), "a b c");
  EXPECT_EQ(query_param("q=a&limit=5", "limit", &malformed), "5");
  EXPECT_EQ(query_param("artist=&q=x", "artist", &malformed), "");
  EXPECT_EQ(query_param("artist", "artist", &malformed), "");
  EXPECT_EQ(query_param("qq=1", "q", &malformed), std::nullopt);
  EXPECT_EQ(query_param("", "q", &malformed), std::nullopt);
  // The flag is checked once after all six good calls, so none of them may have set it.
  EXPECT_FALSE(malformed);
  // A truncated escape, a non-hex escape and an escape that decodes to a NUL byte each give
  // nullopt and set the flag.
  for (const char* bad : {"q=%", "q=%4", "q=%zz", "q=%00"}) {
    // The flag is reset before every bad input, so each input must set it by itself.
    malformed = false;
    EXPECT_EQ(query_param(bad, "q", &malformed), std::nullopt) << bad;
    EXPECT_TRUE(malformed) << bad;
  }
  // Starting at -1 lets the first check prove that parse_count wrote 0, not that n merely stayed
  // unchanged.
  int64_t n = -1;
  EXPECT_TRUE(parse_count("0", 10, &n));
  EXPECT_EQ(n, 0);
  // parse_count accepts only plain decimal digits up to the limit: "11" exceeds 10, and a sign, a
  // space, a fraction, hex and a value past int64 are all refused.
  for (const char* bad : {"", "-1", "+1", "11", "1.5", " 1", "0x1", "9999999999999999999"}) {
    EXPECT_FALSE(parse_count(bad, 10, &n)) << bad;
  }
}

// Names sort in the user's language, numbers by value, case and accents
// aside; each row lists names in the order the locale gives them.
TEST(PlayerSortOrder, FollowsTheLocaleAndNumbers) {
  // One locale with its names in the expected order; the empty locale uses the default rules.
  struct order_case {
    const char* locale;
    std::vector<std::string> sorted;
  };
  // The rows show the default rules: digits compare by value, so "Track 2" comes before "Track
  // 10", and case and accents only matter after the letters do.
  const order_case cases[] = {
      {"", {"Track 2", "Track 10", "track 11", "Track 100"}},
      {"", {"abba", "ABBA Gold", "Ärzte", "Arzte 2", "édith", "Edith 3", "Zappa"}},
      // Swedish puts Å, Ä and Ö after Z; German keeps them with their letters.
      {"sv_SE", {"Arvo", "Zappa", "Åsa", "Ärzte", "Östen"}},
      {"de_DE", {"Arvo", "Ärzte", "Östen", "Zappa"}},
  };
  for (const order_case& c : cases) {
    // sort_collator turns a name into a key; comparing keys with < must give the locale's order.
    sort_collator collator(c.locale);
    // Checking each neighbouring pair is enough, because < on the keys is transitive.
    for (size_t i = 1; i < c.sorted.size(); ++i) {
      EXPECT_LT(collator.key(c.sorted[i - 1]), collator.key(c.sorted[i]))
          << "locale '" << c.locale << "': " << c.sorted[i - 1] << " before " << c.sorted[i];
    }
  }
  // Another locale's rules are another collation: the index remakes its keys.
  EXPECT_NE(sort_collator("sv_SE").version(), sort_collator("").version());
  // Adding a region to German does not change its collation version, so switching between these
  // two would not force the keys to be remade.
  EXPECT_EQ(sort_collator("de_DE").version(), sort_collator("de").version());
}

// collation_locale_from_environment takes LC_ALL before LC_COLLATE before LANG and drops the
// encoding and modifier, so "de_DE.UTF-8@euro" becomes "de_DE". C, POSIX and a value that is not a
// locale name such as "../../x" all give "".
TEST(PlayerSortOrder, LocaleFromTheEnvironment) {
  struct env_case {
    const char* lc_all;
    const char* lc_collate;
    const char* lang;
    const char* locale;
  };
  const env_case cases[] = {
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "sv_SE.UTF-8", "sv_SE"},
      {nullptr, "de_DE.UTF-8@euro", "sv_SE.UTF-8", "de_DE"},
      {"fr_FR.UTF-8", "de_DE.UTF-8", "sv_SE.UTF-8", "fr_FR"},
      {"", "", "C.UTF-8", ""},
      {nullptr, "POSIX", nullptr, ""},
      {nullptr, nullptr, "../../x", ""},
  };
  // A null value unsets the variable, so a row can stand for a variable the user never set;
  // setenv's 1 overwrites any earlier row's value.
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // Every row sets all three variables, because the environment belongs to the process and would
  // otherwise carry values from the row before.
  for (const env_case& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_COLLATE", c.lc_collate);
    set("LANG", c.lang);
    // The failure message shows only LANG, or "(unset)" when it is null.
    EXPECT_EQ(collation_locale_from_environment(), c.locale) << (c.lang ? c.lang : "(unset)");
  }
  // Cleared afterwards, so later tests in this process do not see the last row's values.
  unsetenv("LC_ALL");
  unsetenv("LC_COLLATE");
  unsetenv("LANG");
}

}  // namespace
}  // namespace tamsel::player
