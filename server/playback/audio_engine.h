// The audio engine: one GStreamer playbin on a thread of its own, running its
// own GMainContext. It plays files handed to it by path, hands the next file
// over in playbin's "about-to-finish" (so one stream follows another without
// a gap, sample for sample where the codec allows), applies each stream's
// ReplayGain at the exact sample where that stream begins, and reports what
// happens through a listener. It knows nothing of queues or the library.
//
// Threads: every command may be called from any thread and returns at once;
// the work is done, in call order, on the engine thread. The listener is
// called on the engine thread, except next_stream (a GStreamer streaming
// thread). clock() takes one short lock.
#pragma once

#include <glib.h>
#include <gst/gst.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tamsel::player {

// One file for the engine to play.
struct engine_stream {
  uint64_t token = 0;  // the caller's name for this stream, given back in events
  std::string path;    // absolute
  double gain = 1.0;   // linear factor applied to the stream (ReplayGain)
  bool limit = false;  // run the limiter: the gain may push peaks past full scale
};

// Where playback is, as last seen on the engine thread: the position moves
// on from `position` at `anchor_us` (g_get_monotonic_time) while `playing`.
struct engine_clock {
  uint64_t token = 0;  // the stream now heard (0: none)
  double position = 0;
  double duration = 0;  // 0: not known yet
  bool playing = false;
  int64_t anchor_us = 0;
  // The position now, extrapolated from the anchor.
  double now() const;
};

class engine_listener {
 public:
  virtual ~engine_listener() = default;
  // Streaming thread: the stream `after` has been decoded to its end; returns
  // the stream to follow it without a gap, or nothing to end after it. Must
  // return quickly and must not call the engine.
  virtual std::optional<engine_stream> next_stream(uint64_t after) = 0;
  // The first sample of `token` reached the output.
  virtual void stream_started(uint64_t token) = 0;
  // The last stream played to its end and nothing followed.
  virtual void reached_end(uint64_t token) = 0;
  // `token` could not be played (no such file, not audio, a broken file).
  // `was_heard` says whether it had started; the engine is stopped.
  virtual void stream_failed(uint64_t token, bool was_heard, const std::string& why) = 0;
  // The output (AUDIO_OUTPUT) failed; the engine is stopped. The next play
  // makes the output again.
  virtual void output_failed(const std::string& why) = 0;
  // Playing or paused changed, or the position moved (a seek, a new stream).
  virtual void clock_changed() = 0;
};

class audio_engine {
 public:
  explicit audio_engine(engine_listener* listener);
  ~audio_engine();  // stops the thread and the pipeline
  audio_engine(const audio_engine&) = delete;
  audio_engine& operator=(const audio_engine&) = delete;

  // Initialises GStreamer, checks `output` (a GStreamer sink description such
  // as "autoaudiosink" or "alsasink device=hw:1") and starts the engine thread.
  // False with one line when GStreamer or an element is missing or `output`
  // does not parse.
  bool start(const std::string& output, std::string* err);

  // Whether GStreamer can make an output of `output` (as start does), without
  // opening it. False with start's line when it cannot. Any thread.
  static bool check_output(const std::string& output, std::string* err);

  // Stops the pipeline and ends the engine thread (also done by the
  // destructor); the listener is not called any more once this returns.
  // Not from the engine thread.
  void shutdown();

  // The engine thread's context, for other work that belongs on that thread
  // (the D-Bus service). Valid after start.
  GMainContext* context() const { return context_; }
  // Runs `work` on the engine thread.
  void invoke(std::function<void()> work);

  // Plays `stream` from `start_seconds`; with `paused`, it waits ready at that
  // place (the output is opened, nothing is heard).
  void load(engine_stream stream, double start_seconds, bool paused);
  void resume();  // playing again after pause (or after a load with paused)
  void pause();
  void stop();  // nothing loaded; the output is closed
  void seek(double seconds);
  void set_volume(double linear);  // 0 to 1
  void set_muted(bool muted);
  // A new ReplayGain for the stream `token` (playing now, or handed over to
  // follow): heard at once when it is the one at the gain filter.
  void set_stream_gain(uint64_t token, double gain, bool limit);
  // Plays through `output` (checked with check_output) from the next load on.
  void set_output(std::string output);

  engine_clock clock() const;

 private:
  // Engine thread.
  void do_load(engine_stream stream, double start_seconds, bool paused);
  void do_resume();
  void do_stop();
  void do_seek(double seconds);
  void send_seek(double seconds);
  bool make_output(std::string* err);
  void on_message(GstMessage* message);
  void on_error(GstMessage* message);
  void drop_stale_messages();
  void refresh_clock(bool force_notify);
  void set_refresh_timer(bool on);
  // Streaming threads.
  void on_about_to_finish();
  void on_stream_start_at_filter();
  void on_caps_at_filter(GstCaps* caps);

  static void about_to_finish_cb(GstElement*, gpointer self);
  static GstPadProbeReturn filter_probe_cb(GstPad*, GstPadProbeInfo* info, gpointer self);
  static gboolean bus_cb(GstBus*, GstMessage* message, gpointer self);
  static gboolean refresh_cb(gpointer self);

  engine_listener* listener_;
  std::string output_description_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  // Made at start, used on the engine thread (and by GStreamer's threads).
  GstElement* playbin_ = nullptr;
  GstElement* output_ = nullptr;  // the sink bin made from the description
  GstElement* gain_ = nullptr;    // volume element of the ReplayGain filter
  GstElement* limiter_ = nullptr;
  GstElement* caps_out_ = nullptr;  // keeps the filter's output format its input's
  GSource* bus_source_ = nullptr;
  GSource* refresh_source_ = nullptr;

  // Engine thread only.
  bool loaded_ = false;
  bool want_playing_ = false;
  double pending_seek_ = -1;
  bool seek_in_flight_ = false;  // a seek sent, its ASYNC_DONE not yet seen
  bool output_broken_ = false;
  bool output_replaced_ = false;  // set_output: made anew at the next load
  double volume_ = 1.0;
  bool muted_ = false;

  // The streams handed to playbin and not yet heard, oldest first; the front
  // is the one now heard once started. Shared with the streaming threads.
  std::mutex streams_mutex_;
  std::deque<engine_stream> streams_;
  size_t filter_cursor_ = 0;  // streams_ before this have reached the gain filter
  bool front_heard_ = false;  // streams_.front() has started at the output
  uint64_t generation_ = 0;   // bumped at every load and stop

  mutable std::mutex clock_mutex_;
  engine_clock clock_;
};

}  // namespace tamsel::player
