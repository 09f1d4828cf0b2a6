// Lyrics: LRC text (stamps in each form, several on one line, the offset,
// broken lines), and GET /api/tracks/{id}/lyrics on songs made at test time
// with each embedded kind TagLib writes (ID3v2 USLT and SYLT, Vorbis
// comments' LYRICS and UNSYNCEDLYRICS in FLAC, Vorbis and Opus, MP4's ©lyr)
// and .lrc files beside them, a hostile one included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <filesystem>
#include <map>
#include <utility>

#include "library/lyrics.h"
#include "player_fixture.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using lines_t = std::vector<std::pair<double, std::string>>;

lines_t pairs(const std::vector<player::lyric_line>& lines) {
  lines_t out;
  for (const auto& line : lines) out.emplace_back(line.time, line.text);
  return out;
}

TEST(Lyrics, LrcStampsOffsetsAndBrokenLines) {
  const std::pair<std::string, lines_t> table[] = {
      {"[00:12.00]Line one\n[00:17.20]Line two\n", {{12, "Line one"}, {17.2, "Line two"}}},
      // Several stamps on one line: that text at each time, all in time order.
      {"[00:10.00][00:30.00]Chorus\n[00:20.00]Verse",
       {{10, "Chorus"}, {20, "Verse"}, {30, "Chorus"}}},
      // The offset shows the lines earlier (+) or later (-), wherever it stands.
      {"[offset:+500]\n[00:10.00]A\n[00:00.20]B", {{0, "B"}, {9.5, "A"}}},
      {"[00:10.00]A\n[offset: -250]", {{10.25, "A"}}},
      // Stamps in every form writers use.
      {"[1:02]a\n[00:01.5]b\n[00:01.123]c\n[00:01:50]d\n[120:00.00]e",
       {{1.123, "c"}, {1.5, "b"}, {1.5, "d"}, {62, "a"}, {7200, "e"}}},
      // Broken lines are skipped, metadata too.
      {"[ar:Someone]\n[ti:A song]\n[00:1x.00]bad\n[00:05.00]good\n[00:07.00 unclosed\n"
       "no stamp at all\n[99:99]bad seconds\n[00:06.0000]too many digits\n[-1:00]negative\n"
       "[offset:soon]\n[00:08.00]also good",
       {{5, "good"}, {8, "also good"}}},
      // Enhanced LRC's word stamps are taken out; CR LF and a BOM are no text.
      {"\xEF\xBB\xBF[00:01.00]<00:01.00>Hel<00:01.50>lo <b>\r\n[00:02.00]  \r\n",
       {{1, "Hello <b>"}, {2, ""}}},
      {"no stamps here\njust words", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : table) {
    SCOPED_TRACE(text);
    const lines_t got = pairs(player::parse_lrc(text));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, expected[i].first, 1e-9) << i;
      EXPECT_EQ(got[i].second, expected[i].second) << i;
    }
  }
  EXPECT_EQ(pairs(player::plain_lines("\n\nOne\r\n\r\nTwo\rThree\n\n")),
            (lines_t{{-1, "One"}, {-1, ""}, {-1, "Two"}, {-1, "Three"}}));
}

TagLib::String utf8(const std::string& text) {
  return TagLib::String(text, TagLib::String::UTF8);
}

void add_uslt(const std::string& path, const std::string& text) {
  TagLib::MPEG::File file(path.c_str());
  auto* frame = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
  frame->setLanguage("eng");
  frame->setText(utf8(text));
  file.ID3v2Tag(true)->addFrame(frame);
  ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2)) << path;
}

void add_sylt(const std::string& path, const std::vector<std::pair<unsigned, std::string>>& lines,
              bool milliseconds = true) {
  TagLib::MPEG::File file(path.c_str());
  auto* frame = new TagLib::ID3v2::SynchronizedLyricsFrame(TagLib::String::UTF8);
  frame->setTimestampFormat(milliseconds
                                ? TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds
                                : TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMpegFrames);
  frame->setType(TagLib::ID3v2::SynchronizedLyricsFrame::Lyrics);
  TagLib::ID3v2::SynchronizedLyricsFrame::SynchedTextList list;
  for (const auto& [ms, text] : lines) list.append({ms, utf8(text)});
  frame->setSynchedText(list);
  file.ID3v2Tag(true)->addFrame(frame);
  ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2)) << path;
}

class PlayerLyricsTest : public testing::Test {
 protected:
  // A song titled `title` at `name` in the library, tagged at once.
  std::string song(const std::string& name, const std::string& title) {
    const std::string path = music_.path() + "/" + name;
    encode_tone(path, 4);
    tag_file(path, fixture_tags{title, "Artist", "Album", "", "", 1, 1, 2020, ""});
    return path;
  }

  // The lyrics reply of the song titled `title`.
  http_reply lyrics_of(const std::string& title) {
    const json page = server_->get_json("/api/tracks?limit=100");
    for (const json& t : page["tracks"]) {
      if (t["title"] == title) {
        return server_->get("/api/tracks/" + std::to_string(t["id"].get<int64_t>()) + "/lyrics");
      }
    }
    ADD_FAILURE() << "no song " << title;
    return {};
  }

  temp_dir music_;
  std::unique_ptr<player_server> server_;
};

TEST_F(PlayerLyricsTest, EachEmbeddedKindAndTheLrcBeside) {
  const std::string lrc =
      "[ti:Beside]\n[offset:+1000]\n[00:03.00][00:05.50]Sung twice\n"
      "[00:04.00]Between\n[00:0x]broken\n";
  add_uslt(song("uslt-and-lrc.mp3", "lrc wins"), "plain words");
  write_file(music_.path() + "/uslt-and-lrc.lrc", lrc);
  add_uslt(song("uslt.mp3", "uslt"), "First line\nSecond line\n");
  add_sylt(song("sylt.mp3", "sylt"), {{2500, "Two and a half"}, {1000, "One"}});
  add_sylt(song("sylt-frames.mp3", "sylt in frames"), {{40, "Frames"}}, false);
  set_tag_values(song("lyrics.flac", "flac"), "LYRICS", {"Flac words"});
  set_tag_values(song("unsynced.ogg", "vorbis"), "UNSYNCEDLYRICS", {"Vorbis words"});
  set_tag_values(song("stamped.opus", "opus"), "LYRICS", {"[00:01.00]Opus one\n[00:02.00]Two"});
  const std::string m4a = song("lyr.m4a", "mp4");
  set_tag_values(m4a, "LYRICS", {"Ünïcode words"});
  {
    TagLib::MP4::File file(m4a.c_str());
    ASSERT_TRUE(file.tag()->contains("\251lyr"));  // TagLib's LYRICS is ©lyr
  }
  song("none.wav", "none");
  // A huge .lrc is not read: the song's own lyrics answer.
  add_uslt(song("huge.mp3", "huge lrc"), "Small words");
  write_file(music_.path() + "/huge.lrc", "[00:01.00]x\n" + std::string(2 << 20, 'x'));
  // A FIFO named .lrc must not hold the request.
  song("fifo.flac", "fifo lrc");
  ASSERT_EQ(::mkfifo((music_.path() + "/fifo.lrc").c_str(), 0600), 0);

  server_ = std::make_unique<player_server>(music_.path());
  ASSERT_TRUE(server_->wait_for_library([](const json& l) { return l["tracks"] == 11; }));

  struct lyrics_case {
    std::string title;
    json expected;  // the reply's body; null: 404
  };
  const auto synced = [](const char* source, json lines) {
    return json{{"synced", true}, {"source", source}, {"lines", std::move(lines)}};
  };
  const auto plain = [](std::vector<std::string> lines) {
    json out = json::array();
    for (const std::string& line : lines) out.push_back(json{{"time", nullptr}, {"text", line}});
    return json{{"synced", false}, {"source", "embedded"}, {"lines", out}};
  };
  const lyrics_case table[] = {
      {"lrc wins", synced("lrc", {{{"time", 2.0}, {"text", "Sung twice"}},
                                  {{"time", 3.0}, {"text", "Between"}},
                                  {{"time", 4.5}, {"text", "Sung twice"}}})},
      {"uslt", plain({"First line", "Second line"})},
      {"sylt", synced("embedded", {{{"time", 1.0}, {"text", "One"}},
                                   {{"time", 2.5}, {"text", "Two and a half"}}})},
      {"sylt in frames", nullptr},
      {"flac", plain({"Flac words"})},
      {"vorbis", plain({"Vorbis words"})},
      {"opus", synced("embedded",
                      {{{"time", 1.0}, {"text", "Opus one"}}, {{"time", 2.0}, {"text", "Two"}}})},
      {"mp4", plain({"Ünïcode words"})},
      {"none", nullptr},
      {"huge lrc", plain({"Small words"})},
      {"fifo lrc", nullptr},
  };
  for (const lyrics_case& c : table) {
    SCOPED_TRACE(c.title);
    const http_reply r = lyrics_of(c.title);
    if (c.expected.is_null()) {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_NE(r.body.find("the track has no lyrics"), std::string::npos) << r.body;
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(json::parse(r.body), c.expected);
    }
  }
  EXPECT_EQ(server_->get("/api/tracks/999999/lyrics").status, 404);
}

}  // namespace
}  // namespace tamsel::test
