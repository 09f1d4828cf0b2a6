// The player backend's benchmark tool, driven by bench/player_bench.sh:
//   make-library TEMPLATES OUT N   N tagged copies of the template tones in
//                                  OUT/<artist>/<album>/, ten per album
//   scan MUSIC INDEX               the first scan of MUSIC (files/s, memory
//                                  after it), then rescans of it unchanged
//   serve INDEX N ROUNDS           N synthetic tracks written straight into
//                                  the index, then GET /api/tracks pages and
//                                  searches through the launcher's HTTP
//                                  server: p50 and p99 latency
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "http/server.h"
#include "index/schema.h"
#include "index/writer.h"
#include "library/library.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace tamsel::player;

namespace {

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Reads /proc/self/status and returns the number after the line "key:", which the kernel gives in
// KiB. The check for ':' right after the key keeps "VmRSS" from matching a longer key that starts
// with it. std::stol skips the leading blanks and stops at " kB". Returns -1 if the key is missing
// or the file cannot be read.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::stol(line.substr(n + 1));
    }
  }
  return -1;
}

// Fifty words shared by words(), which builds titles and names, and by serve(), whose searches
// take every fifth one.
const char* const kWords[] = {
    "love",   "night", "blue",   "river",  "fire",    "heart",   "dream",  "light",  "road",
    "rain",   "gold",  "stone",  "wind",   "sea",     "star",    "moon",   "sun",    "shadow",
    "city",   "home",  "time",   "world",  "dance",   "song",    "fall",   "rise",   "wild",
    "quiet",  "storm", "glass",  "paper",  "iron",    "silver",  "ghost",  "angel",  "devil",
    "north",  "south", "east",   "west",   "morning", "evening", "summer", "winter", "spring",
    "autumn", "echo",  "mirror", "garden", "ocean"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Joins `count` words drawn from `rng` with single spaces and capitalises the first letter of the
// first word; count 3 gives something like "River fire moon". Each call advances `rng` by `count`
// draws, so the result depends on every earlier call made with the same generator.
std::string words(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    std::string w = kWords[rng() % kWordCount];
    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
  }
  return out;
}

// Copies the templates round-robin, template i % sources.size(), into a three-level tree with ten
// tracks an album and ten albums an artist. For example, i = 237 goes to album 23 of artist 2 as
// "8 Track 237" plus the template's extension, tagged track 8 and year 1983. Returns 1 if there
// are no templates or a copy cannot be tagged.
int make_library(const std::string& templates, const std::string& out, int n) {
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(templates)) sources.push_back(entry.path());
  // Sorting fixes the order of the templates, so with the fixed seed below the same N always gives
  // the same files and titles.
  std::sort(sources.begin(), sources.end());
  if (sources.empty()) {
    std::cerr << "no templates in " << templates << "\n";
    return 1;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < n; ++i) {
    const int album = i / 10, artist = album / 10;
    const std::string& source = sources[static_cast<size_t>(i) % sources.size()];
    const fs::path dir =
        fs::path(out) / ("Artist " + std::to_string(artist)) / ("Album " + std::to_string(album));
    fs::create_directories(dir);
    const fs::path target = dir / (std::to_string(i % 10 + 1) + " Track " + std::to_string(i) +
                                   fs::path(source).extension().string());
    // Overwriting lets a rerun into the same OUT replace the earlier copies instead of failing.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    // TagLib picks the tag format from the file itself; a null FileRef means it cannot read this
    // copy, and the copies made so far stay in place.
    TagLib::FileRef file(target.c_str());
    if (file.isNull()) {
      std::cerr << "cannot tag " << target << "\n";
      return 1;
    }
    file.tag()->setTitle(TagLib::String(words(rng, 3), TagLib::String::UTF8));
    file.tag()->setArtist(TagLib::String("Artist " + std::to_string(artist), TagLib::String::UTF8));
    file.tag()->setAlbum(TagLib::String("Album " + std::to_string(album), TagLib::String::UTF8));
    file.tag()->setTrack(static_cast<unsigned>(i % 10 + 1));
    // Years cycle through 1960 to 2019, one a album, repeating every 60 albums.
    file.tag()->setYear(static_cast<unsigned>(1960 + album % 60));
    file.save();
  }
  return 0;
}

// Polls every 2 ms until the library reports no scan running. Returns false after 30 minutes, and
// both callers then exit with 1.
bool wait_scan(library& lib) {
  const auto deadline = clock_type::now() + std::chrono::minutes(30);
  // A rescan request shows as scanning at once; wait for its end.
  while (lib.status().scanning) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// CPU time this process has used, user and system, in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // The whole seconds and the microseconds are summed apart; a microsecond sum above a million is
  // still right once divided by 1e6.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

clock_type::time_point process_start;  // taken first thing in main

// Opens a library on MUSIC, times its first scan, prints file counts, rate, CPU and memory, then
// times five rescans of the unchanged tree.
int scan(const std::string& music, const std::string& index) {
  // Taken before the library exists, so the "before opening" figure leaves out everything the
  // library allocates.
  const long rss_before = status_kib("VmRSS");
  library lib(player_settings{{music}, index}, nullptr);
  std::string err;
  auto start = clock_type::now();
  // The first-scan time covers lib.start and the wait until the status no longer reports scanning.
  if (!lib.start(&err)) {
    std::cerr << err << "\n";
    return 1;
  }
  if (!wait_scan(lib)) return 1;
  const double first = seconds_since(start);
  const double from_process_start = seconds_since(process_start);
  const double cpu = cpu_seconds();
  // The track count comes from the index through a borrowed reader, while files_done and skipped
  // come from the scan's status.
  const auto counts = lib.readers().borrow()->counts();
  const library_status status = lib.status();
  std::printf("scan: %lld files (%lld tracks, %lld skipped) in %.2f s: %.0f files/s\n",
              static_cast<long long>(status.files_done), static_cast<long long>(counts.tracks),
              static_cast<long long>(status.skipped), first, status.files_done / first);
  std::printf("scan from process start: %.2f s, CPU %.2f s\n", from_process_start, cpu);
  std::printf("memory after the scan: VmRSS %ld KiB (%ld KiB before opening), VmHWM %ld KiB\n",
              status_kib("VmRSS"), rss_before, status_kib("VmHWM"));
  std::vector<double> rescans;
  // After the sort, five runs give the median at index 2, the minimum at index 0 and the maximum
  // at index 4.
  for (int i = 0; i < 5; ++i) {
    start = clock_type::now();
    lib.request_rescan();
    if (!wait_scan(lib)) return 1;
    rescans.push_back(seconds_since(start));
  }
  std::sort(rescans.begin(), rescans.end());
  std::printf("rescan unchanged: median %.0f ms (min %.0f, max %.0f, 5 runs)\n", rescans[2] * 1000,
              rescans[0] * 1000, rescans[4] * 1000);
  return 0;
}

// Genres by artist, a tenth of the tracks in another one (albums that mix
// genres), as libraries have them: tens of genres, not thousands.
const char* const kGenres[] = {"Rock",   "Pop",        "Jazz",      "Blues",   "Folk",  "Soul",
                               "Funk",   "Reggae",     "Classical", "Metal",   "Punk",  "Country",
                               "Techno", "House",      "Ambient",   "Hip-Hop", "R&B",   "Gospel",
                               "Samba",  "Bossa Nova", "Fado",      "Tango",   "Salsa", "Électro",
                               "Disco",  "Grunge",     "Ska",       "Trance",  "Opéra", ""};

// Writes n synthetic tracks straight into the index through index_writer, in batches of 2000, with
// the same album and artist layout as make_library. The final apply takes the remainder, which is
// empty when n is a multiple of 2000.
void fill_index(const std::string& index, int n) {
  fs::create_directories(index);
  auto db = open_index_for_writing(index_path(index));
  index_writer writer(*db);
  std::mt19937 rng(11);
  std::vector<file_change> batch;
  for (int i = 0; i < n; ++i) {
    const int album = i / 10, artist = album / 10;
    file_change change;
    // Path, size and mtime all derive from i, so every entry is distinct and a rerun with the same
    // n writes the same data.
    change.path = "/bench/" + std::to_string(i) + ".flac";
    change.size = 1000 + i;
    change.mtime_ns = i;
    change.tags.title = words(rng, 3);
    // Ten tracks an album, ten albums an artist, as in make-library: the
    // names come from generators seeded by the album and artist numbers.
    std::mt19937 album_rng(static_cast<unsigned>(album) * 2 + 1);
    // The album seed is odd and the artist seed even, so no album name shares a generator with an
    // artist name. All ten tracks of album 23 get the name made from seed 47. The appended number
    // keeps names apart even when the drawn words repeat.
    std::mt19937 artist_rng(static_cast<unsigned>(artist) * 2);
    change.tags.artist = words(artist_rng, 2) + " " + std::to_string(artist);
    change.tags.album = words(album_rng, 2) + " " + std::to_string(album);
    change.tags.track = i % 10 + 1;
    change.tags.year = 1960 + album % 60;
    // The genre follows the artist, except on the tenth track of each album, which takes the genre
    // seven places on. For artist 2 that is "Jazz", and its tenth tracks are "Metal". The index
    // wraps at the table's 30 entries.
    change.tags.genre = kGenres[(artist + (i % 10 == 9 ? 7 : 0)) % std::size(kGenres)];
    // Durations run from 180 to 299 seconds.
    change.tags.duration = 180 + i % 120;
    change.tags.format = audio_format::flac;
    batch.push_back(std::move(change));
    if (batch.size() == 2000) {
      writer.apply(batch);
      batch.clear();
    }
  }
  writer.apply(batch);
}

// A keep-alive loopback client: one request, one reply with Content-Length.
class client {
 public:
  // Connects to the loopback address at `port` and exits the process if the connection fails.
  // TCP_NODELAY sends each small request at once rather than holding it back, which would inflate
  // the measured latency.
  explicit client(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~client() { ::close(fd_); }

  // Returns the body length, -1 on failure.
  long get(const std::string& target) {
    // HTTP/1.1 without "Connection: close" keeps the connection open, so every request in
    // measure() reuses this one socket.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
    std::string data;
    char buffer[65536];
    size_t head_end;
    // Reads until the end of the headers; part or all of the body may already have arrived in
    // `data`.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return -1;
      data.append(buffer, static_cast<size_t>(n));
    }
    // Any status other than 200 counts as a failure.
    if (data.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
    // Needs the header spelled exactly this way; a reply without it, such as a chunked one,
    // returns -1.
    const size_t at = data.find("Content-Length: ");
    if (at == std::string::npos) return -1;
    const size_t length = std::stoul(data.substr(at + 16));
    // Reads until the headers, the blank line and `length` body bytes are all in. Any bytes past
    // that are dropped with `data`, so the client relies on exactly one reply for each request.
    while (data.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return -1;
      data.append(buffer, static_cast<size_t>(n));
    }
    return static_cast<long>(length);
  }

 private:
  uint16_t port_;
  int fd_;
};

// Gives serve_handle the library, since the handler's first argument is not used; serve() sets it
// before the server starts.
library* served = nullptr;

// Hands every request to handle_api on the served library and returns 1 each time.
int serve_handle(void*, const tamsel_request* request, tamsel_response* response,
                 const tamsel_response_api* api) {
  handle_api(*served, nullptr, request, response, api);
  return 1;
}

const tamsel_app bench_app = {TAMSEL_ABI_VERSION, "player bench", nullptr, serve_handle};

// Sends each target `rounds` times over the one connection and records each request's latency in
// ms. Exits on the first failure. p50 and p99 are read from the sorted list: 10 targets and 11
// rounds give 110 samples, so p50 is sample 55 and p99 is sample 108. `bytes` keeps only the last
// reply's length.
void measure(client& c, const char* what, const std::vector<std::string>& targets, int rounds) {
  std::vector<double> ms;
  long bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& target : targets) {
      const auto start = clock_type::now();
      const long n = c.get(target);
      ms.push_back(seconds_since(start) * 1000);
      if (n < 0) {
        std::cerr << "request failed: " << target << "\n";
        std::exit(1);
      }
      bytes = n;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s p50 %6.2f ms   p99 %6.2f ms   (%zu requests, last reply %ld bytes)\n", what,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.size(), bytes);
}

// Fills the index, opens a library on it, serves it through the HTTP server and measures each kind
// of request. ROUNDS scales every measure, which runs at least one round because of the "+ 1".
int serve(const std::string& index, int n, int rounds) {
  auto start = clock_type::now();
  fill_index(index, n);
  std::printf("index filled with %d tracks in %.1f s\n", n, seconds_since(start));
  // An empty music folder inside the index directory, so the library has a folder to watch but no
  // files that would change the synthetic index.
  const std::string empty = index + "/no-music";
  fs::create_directories(empty);
  library lib(player_settings{{empty}, index}, nullptr);
  std::string err;
  if (!lib.start(&err, false)) {
    std::cerr << err << "\n";
    return 1;
  }
  served = &lib;
  tamsel::http_server_config config;
  config.app = &bench_app;
  tamsel::http_server* server = tamsel::http_server_start(config, &err);
  if (server == nullptr) {
    std::cerr << err << "\n";
    return 1;
  }
  client c(tamsel::http_server_port(server));
  measure(c, "GET /api/tracks (first page of 100)", {"/api/tracks?limit=100"}, rounds);
  measure(c, "GET /api/tracks?sort=title", {"/api/tracks?limit=100&sort=title"}, rounds);
  measure(c, "GET /api/tracks?offset=50000", {"/api/tracks?limit=100&offset=50000"},
          rounds / 5 + 1);
  // Each list holds ten queries built on kWords[0], kWords[5] and so on up to kWords[45]. A
  // two-word query joins a word to the next one in the table with '+', a space in a query string.
  // A prefix is the first two letters, such as "lo" from "love".
  std::vector<std::string> one_word, one_word_deep, two_words, prefixes;
  for (size_t i = 0; i < 10; ++i) {
    one_word.push_back(std::string("/api/tracks?limit=100&q=") + kWords[i * 5]);
    one_word_deep.push_back(std::string("/api/tracks?limit=100&offset=5000&q=") + kWords[i * 5]);
    two_words.push_back(std::string("/api/tracks?limit=100&q=") + kWords[i * 5] + "+" +
                        kWords[i * 5 + 1]);
    prefixes.push_back(std::string("/api/tracks?limit=100&q=") +
                       std::string(kWords[i * 5]).substr(0, 2));
  }
  // A word is in about one title, artist or album name in eight.
  measure(c, "search, one word (~13,000 matches)", one_word, rounds / 10 + 1);
  measure(c, "search, one word, offset 5000", one_word_deep, rounds / 10 + 1);
  measure(c, "search, two words", two_words, rounds / 10 + 1);
  measure(c, "search, two-letter prefix", prefixes, rounds / 10 + 1);
  // What a queue takes of a list when it starts playing it, and how its
  // songs are then looked up: by id, in bulk.
  measure(c, "GET /api/tracks/ids (all, by artist)", {"/api/tracks/ids"}, rounds / 5 + 1);
  measure(c, "GET /api/tracks/ids?sort=title", {"/api/tracks/ids?sort=title"}, rounds / 5 + 1);
  measure(c, "GET /api/tracks/ids?sort=-added", {"/api/tracks/ids?sort=-added"}, rounds / 5 + 1);
  std::vector<std::string> search_ids;
  for (size_t i = 0; i < 10; ++i)
    search_ids.push_back(std::string("/api/tracks/ids?q=") + kWords[i * 5]);
  measure(c, "GET /api/tracks/ids, one-word search", search_ids, rounds / 10 + 1);
  // Ids scattered over the index, as a shuffled queue asks for them.
  auto scattered = [n](int count, int seed) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      // Ids fall in 1..n. The stride of 7919 spreads consecutive entries over the whole range:
      // with n = 100000 and seed 13, i = 2 gives 15851.
      const int64_t id = (static_cast<int64_t>(i) * 7919 + seed) % n + 1;
      if (i > 0) list += ',';
      list += std::to_string(id);
    }
    return "/api/tracks?ids=" + list;
  };
  std::vector<std::string> lookups_100, lookups_500;
  // Seeds 0, 13, ..., 117 give ten different lists of each size.
  for (int seed = 0; seed < 10; ++seed) {
    lookups_100.push_back(scattered(100, seed * 13));
    lookups_500.push_back(scattered(500, seed * 13));
  }
  measure(c, "GET /api/tracks?ids= (100 scattered)", lookups_100, rounds / 10 + 1);
  measure(c, "GET /api/tracks?ids= (500 scattered)", lookups_500, rounds / 10 + 1);
  measure(c, "GET /api/albums (first page)", {"/api/albums?limit=100"}, rounds);
  measure(c, "GET /api/artists (first page)", {"/api/artists?limit=100"}, rounds / 5 + 1);
  measure(c, "GET /api/genres", {"/api/genres"}, rounds);
  measure(c, "GET /api/years", {"/api/years"}, rounds);
  measure(c, "GET /api/tracks?genre= (first page)", {"/api/tracks?limit=100&genre=Jazz"}, rounds);
  measure(c, "GET /api/tracks?genre=&sort=title", {"/api/tracks?limit=100&genre=Jazz&sort=title"},
          rounds);
  measure(c, "GET /api/tracks?genre=&offset=3000", {"/api/tracks?limit=100&genre=Jazz&offset=3000"},
          rounds);
  measure(c, "GET /api/tracks?genre=&q=", {"/api/tracks?limit=100&genre=Jazz&q=night"}, rounds);
  measure(c, "GET /api/tracks/ids?genre=", {"/api/tracks/ids?genre=Jazz"}, rounds / 5 + 1);
  measure(c, "GET /api/albums?genre= (first page)", {"/api/albums?limit=100&genre=Jazz"}, rounds);
  measure(c, "GET /api/tracks?year= (first page)", {"/api/tracks?limit=100&year=1990"}, rounds);
  measure(c, "GET /api/albums?year= (first page)", {"/api/albums?limit=100&year=1990"}, rounds);
  measure(c, "GET /api/library", {"/api/library"}, rounds);
  // The server is stopped before `lib` goes out of scope, so no request can still reach it.
  http_server_stop(server);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first, so scan's time from process start includes the program's own start-up.
  process_start = clock_type::now();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a pipe
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make-library") {
    return make_library(args[1], args[2], std::stoi(args[3]));
  }
  if (args.size() == 3 && args[0] == "scan") return scan(args[1], args[2]);
  if (args.size() == 4 && args[0] == "serve") {
    return serve(args[1], std::stoi(args[2]), std::stoi(args[3]));
  }
  std::cerr << "usage: player_bench make-library TEMPLATES OUT N | scan MUSIC INDEX | "
               "serve INDEX N ROUNDS\n";
  // Exit status 2 marks a wrong command line, apart from 1 for a failed run.
  return 2;
}
