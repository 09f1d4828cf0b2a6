// A song's lyrics, read when asked for (not in the scan): an .lrc file
// beside the song (the same name, .lrc for the extension), or the lyrics
// embedded in its tags: ID3v2 SYLT (synced, in milliseconds) and USLT, Vorbis
// comments' LYRICS and UNSYNCEDLYRICS (Vorbis, Opus, FLAC), MP4's ©lyr.
// Embedded text that carries LRC time stamps counts as synced too. Synced
// lyrics win over plain ones; among synced, the .lrc file, then SYLT.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/audio_format.h"

namespace tamsel::player {

struct lyric_line {
  double time = -1;  // seconds into the song; -1 for plain lyrics
  std::string text;
};

struct song_lyrics {
  bool synced = false;
  std::string source;  // "lrc" or "embedded"
  std::vector<lyric_line> lines;
};

// An .lrc file larger than this is not read; lines beyond the count are
// left out.
constexpr size_t kMaxLyricsBytes = 1 << 20;
constexpr size_t kMaxLyricLines = 20000;

// Parses LRC text: [mm:ss], [mm:ss.x], [mm:ss.xx] or [mm:ss.xxx] stamps
// before a line's text, several on one line giving that text at each time;
// [offset:+ms] (or -ms) shows every line that much earlier (later); other
// [tag:...] lines (ar, ti, al...) are metadata and skipped, as are broken
// lines (a stamp that does not parse, an unclosed bracket). Word stamps
// <mm:ss.xx> inside the text are taken out. Lines come out in time order.
// Text without a single stamp gives no lines.
std::vector<lyric_line> parse_lrc(std::string_view text);

// The lines of plain lyrics (CR LF, LF or CR between them), without a
// leading or trailing run of empty lines.
std::vector<lyric_line> plain_lines(std::string_view text);

// The lyrics of the song at `path`, of `format`; nothing when it has none.
// Files are opened through library/safe_open.h (never blocking on a FIFO).
std::optional<song_lyrics> read_lyrics(const std::string& path, audio_format format);

}  // namespace tamsel::player
