// bench/playback_bench.sh's tool: what the bundled player costs while it
// plays, in the real window on an Xvfb display of its own, through a
// PulseAudio sink (PULSE_SERVER and SINK from the script, a null sink), and
// how soon Next is heard and shown.
//
//   playback_bench WORK_DIR CPU_SECONDS MINUTES TRIALS
//   playback_bench gapless WORK_DIR
//
// In one run, with music it makes in WORK_DIR/music:
//   1. the window opens, the songs are indexed, and a click on Albums, on the
//      first album and on its Play button starts that album (four 70 s FLAC
//      tracks of noise) from its page, which stays shown, the window focused;
//   2. CPU: the launcher and each WebKit process over CPU_SECONDS of that,
//      from /proc/PID/stat; then as long again with the focus elsewhere;
//   3. memory: the PSS of each (/proc/PID/smaps_rollup) once the album has
//      played a minute, and again after MINUTES (repeat all keeps it playing);
//   4. Next: TRIALS times, a POST of Next while a song of the second album
//      (tracks that begin with a 0.3 s tone, silent after) is silent, timed to
//      the next song's tone recorded from the sink's monitor (parec) and to the
//      now-playing bar's title changing in the window's pixels;
//   5. the window closed, gst-launch-1.0 playbin plays the first track to the
//      same sink: its CPU over the same CPU_SECONDS, and its PSS.
// Every request goes to 127.0.0.1.
//
// With "gapless", no window and no sink: each format's album through the
// engine into a WAV file, its joins measured (see measure_gapless).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixture.h"
#include "command.h"
#include "http_client.h"
#include "install_root.h"
#include "launcher_process.h"
#include "playback/audio_engine.h"
#include "proc_stat.h"
#include "songs_list.h"
#include "subprocess.h"
#include "window_bench.h"
#include "x11_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tamsel::test::x11_window;
using clock_type = std::chrono::steady_clock;

const std::string kTitle = "Tamsel Music Player";
constexpr int kRate = 44100;

// The music: the album listened to, and the album Next is timed on. Their
// artists put them first and second in the albums page's order.
constexpr int kListeningTracks = 4;
constexpr int kListeningSeconds = 70;
constexpr int kNextTracks = 8;
constexpr int kNextSeconds = 12;
constexpr double kToneSeconds = 0.3;
const char* const kNumberNames[] = {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"};

// Where the interface draws what is clicked, in the 1240x820 window
// (server/web/app.css): the sidebar's Albums, the first album's title in the
// grid, the Play button of an album's page.
constexpr int kAlbumsX = 85, kAlbumsY = 138;
constexpr int kFirstAlbumX = 301, kFirstAlbumY = 339;
constexpr int kAlbumPlayX = 528, kAlbumPlayY = 291;

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void run_or_throw(const std::vector<std::string>& argv, std::chrono::seconds timeout = 120s) {
  const tamsel::test::command_result r = tamsel::test::run_command(argv, {}, "", timeout);
  if (r.status != 0) throw std::runtime_error(argv.front() + " failed: " + r.output);
}

// ---- The music --------------------------------------------------------

// Encodes `pcm` as FLAC at `path` with its tags (through a WAV file).
void write_flac(const std::string& path, const tamsel::test::pcm16& pcm, const std::string& title,
                const std::string& artist, const std::string& album, int number) {
  const std::string wav = path + ".wav";
  tamsel::test::write_wav(wav, pcm);
  const std::string tags = "tags=\"title=\\\"" + title + "\\\",artist=\\\"" + artist +
                           "\\\",album=\\\"" + album + "\\\",track-number=(uint)" +
                           std::to_string(number) + "\"";
  run_or_throw({"gst-launch-1.0", "-q", "filesrc", "location=" + wav, "!", "wavparse", "!",
                "audioconvert", "!", "taginject", tags, "!", "flacenc", "!", "filesink",
                "location=" + path});
  fs::remove(wav);
}

struct music {
  std::vector<std::string> listening;  // the listening album's files, in order
};

music make_music(const std::string& dir) {
  music made;
  fs::create_directories(dir + "/listening");
  fs::create_directories(dir + "/next");
  for (int i = 0; i < kListeningTracks; ++i) {
    const std::string path = dir + "/listening/0" + std::to_string(i + 1) + ".flac";
    write_flac(path,
               tamsel::test::noise(static_cast<size_t>(kListeningSeconds) * kRate, 0.25,
                                   static_cast<uint32_t>(11 + i)),
               std::string("Listening ") + kNumberNames[i], "A Bench Band", "Listening Album",
               i + 1);
    made.listening.push_back(path);
  }
  const size_t tone_frames = static_cast<size_t>(kToneSeconds * kRate);
  for (int i = 0; i < kNextTracks; ++i) {
    tamsel::test::pcm16 pcm = tamsel::test::sine(tone_frames, 1000, 0.5);
    pcm.samples.resize(static_cast<size_t>(kNextSeconds) * kRate * 2, 0);
    write_flac(dir + "/next/0" + std::to_string(i + 1) + ".flac", pcm,
               std::string("Next ") + kNumberNames[i], "B Bench Band", "Next Album", i + 1);
  }
  return made;
}

// ---- The player in its window -----------------------------------------

class player_install {
 public:
  player_install(const std::string& work, const std::string& audio_output) {
    const std::string build = TAMSEL_BUILD_DIR;
    root_.add_launcher(/*with_window_module=*/false);
    const auto replace = fs::copy_options::overwrite_existing;
    fs::copy_file(build + "/launcher/tamsel", root_.launcher(), replace);
    fs::copy_file(build + "/launcher/tamsel-webkitgtk.so",
                  root_.path() + "/launcher/tamsel-webkitgtk.so", replace);
    root_.add_backend(build + "/server/main.so");
    fs::copy(build + "/server/web", root_.server_dir() + "/web", fs::copy_options::recursive);
    root_.write_standard_config(port_, "MUSIC_DIR = \"" + work + "/music\"\nINDEX_DIR = \"" + work +
                                           "/index\"\nDATA_DIR = \"" + work +
                                           "/data\"\nAUDIO_OUTPUT = \"" + audio_output + "\"\n");
  }

  std::unique_ptr<tamsel::test::launcher_process> start(const std::string& display) {
    tamsel::test::process_options options;
    options.program = root_.launcher();
    options.env = tamsel::bench::launcher_environment(root_.path() + "/home", display);
    return std::make_unique<tamsel::test::launcher_process>(options);
  }
  uint16_t port() const { return port_; }

 private:
  tamsel::test::install_root root_;
  uint16_t port_ = tamsel::test::free_port();
};

json get_json(uint16_t port, const std::string& target) {
  const tamsel::test::http_reply reply = tamsel::test::http_get(port, target);
  if (reply.status != 200) {
    throw std::runtime_error("GET " + target + ": " + std::to_string(reply.status));
  }
  return json::parse(reply.body);
}

json post_json(uint16_t port, const std::string& target, const json& body = json::object()) {
  const std::string text = body.dump();
  const tamsel::test::http_reply reply = tamsel::test::http_exchange(
      port, tamsel::test::with_host(port, "POST " + target +
                                              " HTTP/1.1\r\nHost: {host}\r\n"
                                              "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(text.size()) +
                                              "\r\nConnection: close\r\n\r\n" + text));
  if (reply.status != 200) {
    throw std::runtime_error("POST " + target + ": " + std::to_string(reply.status) + " " +
                             reply.body);
  }
  return json::parse(reply.body);
}

template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 20ms) {
  const auto until = clock_type::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

bool run_tool(const std::vector<std::string>& argv, const std::string& display) {
  tamsel::test::child_options options;
  options.argv = argv;
  options.env = {{"DISPLAY", display}};
  return tamsel::test::run_child(options, 20s).status == 0;
}

// ---- Measuring processes ----------------------------------------------

struct process {
  std::string name;
  pid_t pid;
};

// The launcher and the WebKit processes it started.
std::vector<process> player_processes(pid_t launcher) {
  std::vector<process> out = {{"launcher", launcher}};
  for (const tamsel::test::proc_stat& child : tamsel::test::children_of(launcher, "WebKit")) {
    out.push_back({child.comm, child.pid});
  }
  return out;
}

// CPU use of each process over `seconds`, as a percentage of one core.
std::vector<double> cpu_percent(const std::vector<process>& processes, int seconds) {
  std::vector<std::chrono::milliseconds> before;
  for (const process& p : processes) {
    const auto stat = tamsel::test::read_proc_stat(p.pid);
    if (!stat) throw std::runtime_error(p.name + " ended");
    before.push_back(stat->cpu_time());
  }
  const auto start = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall_ms = ms_between(start, clock_type::now());
  std::vector<double> out;
  for (size_t i = 0; i < processes.size(); ++i) {
    const auto stat = tamsel::test::read_proc_stat(processes[i].pid);
    if (!stat) throw std::runtime_error(processes[i].name + " ended");
    out.push_back(100.0 * static_cast<double>((stat->cpu_time() - before[i]).count()) / wall_ms);
  }
  return out;
}

double report_cpu(const std::string& what, const std::vector<process>& processes,
                  const std::vector<double>& percent) {
  double total = 0;
  std::printf("CPU, %s (%% of one core):\n", what.c_str());
  for (size_t i = 0; i < processes.size(); ++i) {
    std::printf("  %-16s %6.2f %%\n", processes[i].name.c_str(), percent[i]);
    total += percent[i];
  }
  std::printf("  %-16s %6.2f %%\n", "all", total);
  std::fflush(stdout);
  return total;
}

long report_memory(const std::string& what, const std::vector<process>& processes) {
  long total = 0;
  std::printf("memory, %s (PSS):\n", what.c_str());
  for (const process& p : processes) {
    const long pss = tamsel::bench::pss_kib(p.pid);
    total += pss;
    std::printf("  %-16s %8.1f MiB\n", p.name.c_str(), static_cast<double>(pss) / 1024);
  }
  std::printf("  %-16s %8.1f MiB\n", "all", static_cast<double>(total) / 1024);
  std::fflush(stdout);
  return total;
}

// ---- The sink's monitor -----------------------------------------------

// Records the sink's monitor with parec and notes when each tone begins:
// the wall-clock moment of the first loud sample after at least 50 ms of
// silence, from the moment its chunk was read and its place in the chunk.
class monitor_recorder {
 public:
  explicit monitor_recorder(const std::string& source) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    tamsel::test::child_options options;
    options.argv = {"parec",        "--raw",        "--format=s16le",
                    "--channels=2", "--rate=44100", "--latency-msec=5",
                    "-d",           source};
    options.stdout_fd = fds[1];
    pid_ = tamsel::test::spawn_child(options);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_loop(); });
  }
  ~monitor_recorder() {
    tamsel::test::stop_child(pid_);
    reader_.join();
    ::close(fd_);
  }
  monitor_recorder(const monitor_recorder&) = delete;
  monitor_recorder& operator=(const monitor_recorder&) = delete;

  // The first onset after `after`, waiting up to `timeout` for it.
  std::optional<clock_type::time_point> onset_after(clock_type::time_point after,
                                                    std::chrono::milliseconds timeout) {
    std::optional<clock_type::time_point> found;
    wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& t : onsets_) {
            if (t > after) {
              found = t;
              return true;
            }
          }
          return false;
        },
        timeout, 2ms);
    return found;
  }
  // Whether the output has been silent for the last `span`.
  bool silent_for(std::chrono::milliseconds span) {
    std::lock_guard<std::mutex> lock(mutex_);
    return quiet_frames_ >= static_cast<size_t>(span.count()) * kRate / 1000;
  }

 private:
  void read_loop() {
    std::vector<int16_t> chunk(512);  // 256 frames, 5.8 ms
    std::string carry;
    for (;;) {
      char buffer[1024];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      const auto read_at = clock_type::now();
      carry.append(buffer, static_cast<size_t>(n));
      const size_t frames = carry.size() / 4;
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t f = 0; f < frames; ++f) {
        int16_t left;
        std::memcpy(&left, carry.data() + f * 4, 2);
        if (std::abs(static_cast<int>(left)) > 3000) {
          if (quiet_frames_ >= kRate / 20) {
            const double behind_s = static_cast<double>(frames - f) / kRate;
            onsets_.push_back(read_at - std::chrono::duration_cast<clock_type::duration>(
                                            std::chrono::duration<double>(behind_s)));
          }
          quiet_frames_ = 0;
        } else if (std::abs(static_cast<int>(left)) < 30) {
          ++quiet_frames_;
        }
      }
      carry.erase(0, frames * 4);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<clock_type::time_point> onsets_;
  size_t quiet_frames_ = 0;
};

std::string percentiles(std::vector<double> values) {
  if (values.empty()) return "no trials";
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    const size_t i =
        std::min(values.size() - 1, static_cast<size_t>(std::ceil(q * values.size())) - 1);
    return values[i];
  };
  char text[160];
  std::snprintf(text, sizeof text, "p50 %6.1f ms, p99 %6.1f ms (min %.1f, max %.1f; %zu trials)",
                at(0.5), at(0.99), values.front(), values.back(), values.size());
  return text;
}

int64_t album_id(uint16_t port, const std::string& title) {
  const json albums = get_json(port, "/api/albums?limit=10");
  for (const json& album : albums.at("albums")) {
    if (album.at("title") == title) return album.at("id").get<int64_t>();
  }
  throw std::runtime_error("no album " + title);
}

// ---- Gapless, format by format ----------------------------------------

// Plays a fixed list of files as one album and says when it has ended.
class album_listener : public tamsel::player::engine_listener {
 public:
  explicit album_listener(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  std::optional<tamsel::player::engine_stream> next_stream(uint64_t after) override {
    if (after >= paths_.size()) return std::nullopt;
    return tamsel::player::engine_stream{after + 1, paths_[after]};
  }
  void stream_started(uint64_t) override {}
  void reached_end(uint64_t) override { finish(""); }
  void stream_failed(uint64_t token, bool, const std::string& why) override {
    finish("stream " + std::to_string(token) + " failed: " + why);
  }
  void output_failed(const std::string& why) override { finish("the output failed: " + why); }
  void clock_changed() override {}
  // Waits for the end: "" when the album played through, else why not.
  std::string wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return "no end in time";
    return why_;
  }

 private:
  void finish(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    why_ = why;
    cv_.notify_all();
  }
  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string why_;
};

// The lag (in frames, within +-`reach`) at which `out` from `out_at` best
// matches `in` from `in_at` over `span` frames of the left channel.
long best_lag(const tamsel::test::decoded_wav& out, size_t out_at, const tamsel::test::pcm16& in,
              size_t in_at, size_t span, long reach) {
  const auto och = static_cast<size_t>(out.channels), ich = static_cast<size_t>(in.channels);
  long best = 0;
  double best_score = -1e300;
  for (long lag = -reach; lag <= reach; ++lag) {
    const long start = static_cast<long>(out_at) + lag;
    if (start < 0 || static_cast<size_t>(start) + span > out.frames()) continue;
    double score = 0;
    for (size_t i = 0; i < span; ++i) {
      score += out.samples[(static_cast<size_t>(start) + i) * och] *
               (in.samples[(in_at + i) * ich] / 32768.0);
    }
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

void encode_with_gstreamer(const std::string& wav, const std::string& out,
                           const std::vector<std::string>& encoder) {
  std::vector<std::string> argv = {
      "gst-launch-1.0", "-q", "filesrc", "location=" + wav, "!", "wavparse", "!",
      "audioconvert",   "!"};
  argv.insert(argv.end(), encoder.begin(), encoder.end());
  argv.insert(argv.end(), {"!", "filesink", "location=" + out});
  run_or_throw(argv);
}

// Noise cut into three files at offsets that are no codec's frame boundary,
// encoded in each format, played as an album by the engine into a WAV file:
// the length against the source's, the longest near-silence (under -54
// dBFS; the noise is at -6 dBFS) within 50 ms of each join, whether the
// samples are the source's, and (at 44.1 kHz) how far each part lies from
// where it belongs.
int measure_gapless(const std::string& work) {
  fs::create_directories(work);
  const tamsel::test::pcm16 whole = tamsel::test::noise(3 * kRate, 0.5, 7);
  const std::vector<size_t> cuts = {0, kRate + 1234, 2 * kRate + 577, whole.frames()};
  std::vector<std::string> wavs;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    wavs.push_back(work + "/part" + std::to_string(i + 1) + ".wav");
    tamsel::test::write_wav(wavs.back(), tamsel::test::slice(whole, cuts[i], cuts[i + 1]));
  }
  struct format {
    const char* name;
    const char* ext;
    std::vector<std::string> encoder;  // empty: the fixtures' encoder (lame for MP3)
  };
  const std::vector<format> formats = {
      {"WAV", ".wav", {}},
      {"FLAC", ".flac", {}},
      {"Ogg Vorbis", ".ogg", {}},
      {"Opus", ".opus", {}},
      {"MP3, lame 192 kb/s (LAME tag)", ".mp3", {}},
      {"MP3, lamemp3enc (no LAME tag)", ".gst.mp3", {"lamemp3enc", "!", "xingmux"}},
      {"AAC in MP4, avenc_aac ! mp4mux", ".m4a", {"avenc_aac", "!", "mp4mux"}},
  };
  std::printf("%-32s %12s %28s %s\n", "format", "length", "near-silence at joins (ms)",
              "parts' offsets (frames)");
  for (const format& f : formats) {
    std::vector<std::string> parts;
    for (const std::string& wav : wavs) {
      if (std::string(f.ext) == ".wav") {
        parts.push_back(wav);
        continue;
      }
      const std::string path = fs::path(wav).replace_extension(f.ext);
      if (f.encoder.empty()) {
        tamsel::test::encode(wav, path);
      } else {
        encode_with_gstreamer(wav, path, f.encoder);
      }
      parts.push_back(path);
    }
    const std::string out = work + "/out" + f.ext + ".wav";
    album_listener listener(parts);
    std::string why;
    {
      tamsel::player::audio_engine engine(&listener);
      std::string err;
      if (!engine.start("wavenc ! filesink location=" + out, &err)) throw std::runtime_error(err);
      engine.load({1, parts.front()}, 0, false);
      why = listener.wait(120s);
    }
    tamsel::test::decoded_wav wav;
    if (!why.empty() || !tamsel::test::read_wav(out, &wav)) {
      std::printf("%-32s did not play: %s\n", f.name, why.c_str());
      continue;
    }
    const double scale = static_cast<double>(wav.rate) / kRate;
    const long expected = std::lround(static_cast<double>(whole.frames()) * scale);
    char length[64];
    std::snprintf(length, sizeof length, "%+ld frames", static_cast<long>(wav.frames()) - expected);
    std::string silences, offsets;
    for (size_t i = 1; i + 1 < cuts.size(); ++i) {
      const auto join = static_cast<size_t>(static_cast<double>(cuts[i]) * scale);
      const size_t around = static_cast<size_t>(wav.rate) / 20;
      const size_t quiet = tamsel::test::longest_silence(wav, join - around, join + around, 0.002);
      char text[32];
      std::snprintf(text, sizeof text, "%s%.1f", i > 1 ? ", " : "", 1000.0 * quiet / wav.rate);
      silences += text;
    }
    if (wav.rate == kRate) {
      for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        // 2,000 frames into each part, past any codec's start-up.
        const long lag = best_lag(wav, cuts[i] + 2000, whole, cuts[i] + 2000, 4096, 6000);
        offsets += (i > 0 ? ", " : "") + std::to_string(lag);
      }
    } else {
      offsets = "(resampled to " + std::to_string(wav.rate) + " Hz)";
    }
    const bool exact = wav.bits == 16 && !wav.is_float &&
                       wav.data.size() == whole.samples.size() * 2 &&
                       std::memcmp(wav.data.data(), whole.samples.data(), wav.data.size()) == 0;
    std::printf("%-32s %12s %28s %s%s\n", f.name, length, silences.c_str(), offsets.c_str(),
                exact ? "; bit for bit" : "");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "gapless") {
    try {
      return measure_gapless(fs::absolute(argv[2]));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "playback_bench: %s\n", error.what());
      return 1;
    }
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s WORK_DIR CPU_SECONDS MINUTES TRIALS\n", argv[0]);
    return 2;
  }
  const std::string work = fs::absolute(argv[1]);
  const int cpu_seconds = std::max(5, std::atoi(argv[2]));
  const int minutes = std::max(1, std::atoi(argv[3]));
  const int trials = std::max(1, std::atoi(argv[4]));
  const std::string sink = env_or("SINK", "tamsel_bench");
  const std::string output = "pulsesink device=" + sink;
  // A launcher left behind by a failed run ends with this process.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    std::printf("== making the music ==\n");
    std::fflush(stdout);
    const music made = make_music(work + "/music");

    tamsel::test::xvfb_server x;
    tamsel::test::x11_client display(x.display());
    player_install install(work, output);
    const uint16_t port = install.port();
    auto launcher = install.start(x.display());
    const std::optional<x11_window> window = display.wait_for_window(kTitle, 120s);
    if (!window) throw std::runtime_error("no window: " + launcher->stderr_text());
    if (!wait_until(
            [&] {
              const json library = get_json(port, "/api/library");
              return !library.at("scanning").get<bool>() &&
                     library.at("tracks").get<int>() == kListeningTracks + kNextTracks;
            },
            120s, 100ms)) {
      throw std::runtime_error("the music was not indexed");
    }
    if (!wait_until([&] { return tamsel::test::songs_row_shows_text(display, *window, 0); }, 60s,
                    50ms)) {
      throw std::runtime_error("the songs list was not painted");
    }

    // As a user: the window focused, Albums, the first album, its Play.
    const std::string id = std::to_string(*window);
    run_tool({"xdotool", "windowfocus", "--sync", id}, x.display());
    display.click(*window, kAlbumsX, kAlbumsY);
    std::this_thread::sleep_for(1500ms);
    display.click(*window, kFirstAlbumX, kFirstAlbumY);
    std::this_thread::sleep_for(1500ms);
    display.click(*window, kAlbumPlayX, kAlbumPlayY);
    const auto played_at = clock_type::now();
    if (!wait_until(
            [&] {
              const json state = get_json(port, "/api/player");
              return state.at("status") == "playing" &&
                     state.at("queue").at("label") == "Listening Album";
            },
            15s, 50ms)) {
      throw std::runtime_error("the album page's Play did not start the album (the layout?)");
    }
    post_json(port, "/api/player/repeat", {{"repeat", "all"}});
    // The pointer off the window, so no hover effect runs.
    run_tool({"xdotool", "mousemove", "1590", "990"}, x.display());
    std::this_thread::sleep_for(3s);

    std::printf("== the album playing, its page shown (%d s) ==\n", cpu_seconds);
    std::fflush(stdout);
    const std::vector<process> processes = player_processes(launcher->pid());
    const std::vector<double> percent = cpu_percent(processes, cpu_seconds);
    const double player_cpu = report_cpu("the player", processes, percent);
    double web_cpu = 0;
    for (size_t i = 0; i < processes.size(); ++i) {
      if (processes[i].name.rfind("WebKitWebProces", 0) == 0) web_cpu += percent[i];
    }

    std::this_thread::sleep_until(played_at + 60s);
    const long pss_1 = report_memory("after 1 minute of playing", processes);

    // The same with the focus elsewhere (on the root window), as when the
    // user works in another window: the page's animations rest.
    const tamsel::test::command_result root = tamsel::test::run_command(
        {"xdotool", "search", "--maxdepth", "0", ""}, {{"DISPLAY", x.display()}}, "", 20s);
    std::string root_id;  // the line of digits (xdotool also says how it searched)
    for (size_t at = 0; at < root.output.size();) {
      const size_t end = std::min(root.output.find('\n', at), root.output.size());
      const std::string line = root.output.substr(at, end - at);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        root_id = line;
      }
      at = end + 1;
    }
    run_tool({"xdotool", "windowfocus", root_id}, x.display());
    std::this_thread::sleep_for(1s);
    const std::vector<double> still = cpu_percent(processes, cpu_seconds);
    const double still_cpu = report_cpu("the same, the window not focused", processes, still);
    double still_web = 0;
    for (size_t i = 0; i < processes.size(); ++i) {
      if (processes[i].name.rfind("WebKitWebProces", 0) == 0) still_web += still[i];
    }
    run_tool({"xdotool", "windowfocus", "--sync", id}, x.display());

    for (int m = 2; m <= minutes; ++m) {
      std::this_thread::sleep_until(played_at + std::chrono::minutes(m));
      if (get_json(port, "/api/player").at("status") != "playing") {
        throw std::runtime_error("the player stopped playing");
      }
    }
    long pss_n = pss_1;
    if (minutes > 1) {
      pss_n = report_memory("after " + std::to_string(minutes) + " minutes of playing", processes);
    }

    std::printf("== Next, %d trials ==\n", trials);
    std::fflush(stdout);
    {
      monitor_recorder recorder(sink + ".monitor");
      post_json(port, "/api/queue?album_id=" + std::to_string(album_id(port, "Next Album")),
                {{"play", true}});
      std::vector<double> to_sound, to_title;
      for (int trial = 0; trial < trials; ++trial) {
        // The song's tone heard and over, and the bar settled on its title.
        if (!wait_until([&] { return recorder.silent_for(300ms); }, 10s, 10ms)) {
          throw std::runtime_error("the output did not go quiet after a song's tone");
        }
        std::this_thread::sleep_for(200ms);
        const std::vector<uint32_t> before =
            tamsel::test::now_playing_title_pixels(display, *window);
        const auto start = clock_type::now();
        post_json(port, "/api/player/next");
        std::optional<clock_type::time_point> shown;
        wait_until(
            [&] {
              if (tamsel::test::now_playing_title_pixels(display, *window) != before) {
                shown = clock_type::now();
                return true;
              }
              return false;
            },
            5s, 2ms);
        const std::optional<clock_type::time_point> heard = recorder.onset_after(start, 5s);
        if (!heard || !shown) {
          throw std::runtime_error(std::string("trial ") + std::to_string(trial + 1) + ": " +
                                   (heard ? "" : "no sound ") + (shown ? "" : "no new title"));
        }
        to_sound.push_back(ms_between(start, *heard));
        to_title.push_back(ms_between(start, *shown));
      }
      std::printf("Next (POST) to the next song's first sound at the sink's monitor: %s\n",
                  percentiles(to_sound).c_str());
      std::printf("Next (POST) to its title in the now-playing bar:               %s\n",
                  percentiles(to_title).c_str());
      std::fflush(stdout);
    }

    display.send_delete_window(*window);
    if (!launcher->wait_exit(20s)) launcher->send_signal(SIGKILL);
    launcher.reset();

    std::printf("== gst-launch-1.0 playbin, the first track, the same sink (%d s) ==\n",
                cpu_seconds);
    std::fflush(stdout);
    tamsel::test::child_options options;
    options.argv = {"gst-launch-1.0", "-q", "playbin", "uri=file://" + made.listening.front(),
                    "audio-sink=" + output};
    const pid_t playbin = tamsel::test::spawn_child(options);
    std::this_thread::sleep_for(3s);
    const std::vector<process> reference = {{"gst-launch-1.0", playbin}};
    const double playbin_cpu =
        report_cpu("gst-launch-1.0 playbin", reference, cpu_percent(reference, cpu_seconds));
    report_memory("gst-launch-1.0 playbin", reference);
    tamsel::test::stop_child(playbin);

    std::printf("== summary ==\n");
    const auto ratio = [&](double cpu) { return playbin_cpu > 0 ? cpu / playbin_cpu : 0.0; };
    std::printf("playbin: %.2f %% of a core (the goal: the player within 3x, %.2f %%)\n",
                playbin_cpu, 3 * playbin_cpu);
    std::printf(
        "the player, its page still (not focused): %.2f %% (%.1fx), the web process %.2f %% "
        "(the goal: under 2 %%)\n",
        still_cpu, ratio(still_cpu), still_web);
    std::printf(
        "the player, focused (the playing marker moving): %.2f %% (%.1fx), the web process "
        "%.2f %%\n",
        player_cpu, ratio(player_cpu), web_cpu);
    std::printf("memory: %.1f MiB after 1 minute, %.1f MiB after %d\n",
                static_cast<double>(pss_1) / 1024, static_cast<double>(pss_n) / 1024, minutes);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "playback_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
