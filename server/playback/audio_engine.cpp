#include "playback/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define TAMSEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAMSEL_THREAD_SANITIZER 1
#endif
#endif
#ifdef TAMSEL_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace tamsel::player {
namespace {

// Work handed to the engine thread travels through GLib's main context,
// whose lock orders the hand-over before the run; GLib is not instrumented,
// so ThreadSanitizer is told of that order here.
void handing_over(void* work) {
#ifdef TAMSEL_THREAD_SANITIZER
  __tsan_release(work);
#else
  static_cast<void>(work);
#endif
}
void taking_over(void* work) {
#ifdef TAMSEL_THREAD_SANITIZER
  __tsan_acquire(work);
#else
  static_cast<void>(work);
#endif
}

// playbin's GstPlayFlags: audio only, with a software volume (so every sink
// gets the same volume curve). No video or subtitle decoding: a cover image
// stored as a video stream costs nothing.
constexpr guint kPlayFlagAudio = 0x2;
constexpr guint kPlayFlagSoftVolume = 0x10;

// While playing, the position is read back this often to keep the clock's
// anchor true to the output's clock (extrapolation does the rest).
constexpr guint kRefreshMs = 1000;

// The ReplayGain filter. rglimiter works on 32-bit float, so the stream is
// converted there and back; the last converter does no dithering and the
// caps filter is set to the stream's own format (see on_caps_at_filter), so
// with a gain of 1 and the limiter off the samples leave exactly as they
// came: float holds every 16- and 24-bit sample exactly, and converting back
// without dither is exact.
constexpr const char* kGainFilter =
    "audioconvert name=gain_in ! volume name=gain ! rglimiter name=limiter enabled=false "
    "! audioconvert name=gain_out dithering=none ! capsfilter name=gain_caps";

std::once_flag gst_once;
bool gst_ready = false;
std::string gst_error;

bool init_gstreamer(std::string* err) {
  std::call_once(gst_once, [] {
    GError* error = nullptr;
    gst_ready = gst_init_check(nullptr, nullptr, &error);
    if (!gst_ready) {
      gst_error = std::string("GStreamer cannot start: ") + (error ? error->message : "unknown");
    }
    if (error) g_error_free(error);
  });
  if (!gst_ready) *err = gst_error;
  return gst_ready;
}

bool descends_from(GstObject* object, GstElement* ancestor) {
  return object != nullptr && ancestor != nullptr &&
         (object == GST_OBJECT(ancestor) ||
          gst_object_has_as_ancestor(object, GST_OBJECT(ancestor)));
}

// The URI of the stream whose elements posted `message`: the "uri" of the
// nearest element above its source that has one (the stream's own
// uridecodebin, before the playbin, whose "uri" is the newest handed over);
// "" when there is none.
std::string stream_uri_of(GstMessage* message) {
  GstObject* object = GST_MESSAGE_SRC(message);
  if (object == nullptr) return "";
  gst_object_ref(object);
  std::string uri;
  while (object != nullptr && uri.empty()) {
    if (GST_IS_ELEMENT(object) &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(object), "uri") != nullptr) {
      gchar* value = nullptr;
      g_object_get(object, "uri", &value, nullptr);
      if (value != nullptr) uri = value;
      g_free(value);
    }
    GstObject* parent = gst_object_get_parent(object);
    gst_object_unref(object);
    object = parent;
  }
  if (object != nullptr) gst_object_unref(object);
  return uri;
}

}  // namespace

double engine_clock::now() const {
  if (!playing) return position;
  const double moved = static_cast<double>(g_get_monotonic_time() - anchor_us) / 1e6;
  const double at = position + std::max(0.0, moved);
  return duration > 0 ? std::min(at, duration) : at;
}

audio_engine::audio_engine(engine_listener* listener) : listener_(listener) {}

void audio_engine::shutdown() {
  if (!thread_.joinable()) return;
  invoke([this] {
    set_refresh_timer(false);
    if (playbin_ != nullptr) gst_element_set_state(playbin_, GST_STATE_NULL);
    g_main_loop_quit(loop_);
  });
  thread_.join();
}

audio_engine::~audio_engine() {
  shutdown();
  if (bus_source_ != nullptr) {
    g_source_destroy(bus_source_);
    g_source_unref(bus_source_);
  }
  if (playbin_ != nullptr) {
    gst_element_set_state(playbin_, GST_STATE_NULL);
    gst_object_unref(playbin_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

bool audio_engine::start(const std::string& output, std::string* err) {
  if (!init_gstreamer(err)) return false;
  output_description_ = output;
  playbin_ = gst_element_factory_make("playbin", nullptr);
  if (playbin_ == nullptr) {
    *err = "GStreamer's playbin is missing (gstreamer1.0-plugins-base)";
    return false;
  }
  gst_object_ref_sink(playbin_);
  GError* error = nullptr;
  GstElement* filter = gst_parse_bin_from_description(kGainFilter, TRUE, &error);
  if (filter == nullptr) {
    *err = std::string("the ReplayGain elements are missing (gstreamer1.0-plugins-good): ") +
           (error ? error->message : "");
    if (error) g_error_free(error);
    return false;
  }
  gain_ = gst_bin_get_by_name(GST_BIN(filter), "gain");
  limiter_ = gst_bin_get_by_name(GST_BIN(filter), "limiter");
  caps_out_ = gst_bin_get_by_name(GST_BIN(filter), "gain_caps");
  // The bin keeps its children; the engine only needs them as long as it.
  gst_object_unref(gain_);
  gst_object_unref(limiter_);
  gst_object_unref(caps_out_);
  GstPad* filter_sink = gst_element_get_static_pad(filter, "sink");
  gst_pad_add_probe(filter_sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, filter_probe_cb, this,
                    nullptr);
  gst_object_unref(filter_sink);
  g_object_set(playbin_, "flags", kPlayFlagAudio | kPlayFlagSoftVolume, "audio-filter", filter,
               nullptr);

  if (!make_output(err)) return false;
  g_signal_connect(playbin_, "about-to-finish", G_CALLBACK(about_to_finish_cb), this);

  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  GstBus* bus = gst_element_get_bus(playbin_);
  bus_source_ = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  g_source_set_callback(bus_source_, G_SOURCE_FUNC(bus_cb), this, nullptr);
  g_source_attach(bus_source_, context_);

  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return true;
}

namespace {

// The sink bin `description` makes (floating), or null with one line.
GstElement* parse_output(const std::string& description, std::string* err) {
  GError* error = nullptr;
  GstElement* sink = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (sink == nullptr || error != nullptr) {
    *err = "AUDIO_OUTPUT \"" + description +
           "\" is not a GStreamer sink description: " + (error ? error->message : "no element");
    if (error) g_error_free(error);
    if (sink != nullptr) gst_object_unref(sink);
    return nullptr;
  }
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  if (pad == nullptr) {
    *err = "AUDIO_OUTPUT \"" + description + "\" takes no audio (it has no input)";
    gst_object_unref(sink);
    return nullptr;
  }
  gst_object_unref(pad);
  return sink;
}

}  // namespace

bool audio_engine::check_output(const std::string& output, std::string* err) {
  if (!init_gstreamer(err)) return false;
  GstElement* sink = parse_output(output, err);
  if (sink == nullptr) return false;
  gst_object_unref(gst_object_ref_sink(sink));
  return true;
}

bool audio_engine::make_output(std::string* err) {
  GstElement* sink = parse_output(output_description_, err);
  if (sink == nullptr) return false;
  output_ = sink;
  g_object_set(playbin_, "audio-sink", sink, nullptr);
  return true;
}

void audio_engine::invoke(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  handing_over(boxed);
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taking_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void audio_engine::load(engine_stream stream, double start_seconds, bool paused) {
  invoke([this, stream = std::move(stream), start_seconds, paused]() mutable {
    do_load(std::move(stream), start_seconds, paused);
  });
}
void audio_engine::resume() {
  invoke([this] { do_resume(); });
}
void audio_engine::pause() {
  invoke([this] {
    want_playing_ = false;
    if (loaded_) gst_element_set_state(playbin_, GST_STATE_PAUSED);
    refresh_clock(true);
  });
}
void audio_engine::stop() {
  invoke([this] { do_stop(); });
}
void audio_engine::seek(double seconds) {
  invoke([this, seconds] { do_seek(seconds); });
}
void audio_engine::set_volume(double linear) {
  invoke([this, linear] {
    volume_ = std::clamp(linear, 0.0, 1.0);
    g_object_set(playbin_, "volume", volume_, nullptr);
  });
}
void audio_engine::set_muted(bool muted) {
  invoke([this, muted] {
    muted_ = muted;
    g_object_set(playbin_, "mute", muted_ ? TRUE : FALSE, nullptr);
  });
}

void audio_engine::set_stream_gain(uint64_t token, double gain, bool limit) {
  invoke([this, token, gain, limit] {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].token != token) continue;
      streams_[i].gain = gain;
      streams_[i].limit = limit;
      // The stream the filter now passes: under the lock, so a stream that
      // starts meanwhile sets its own gain after this one.
      if (i + 1 == filter_cursor_) {
        g_object_set(gain_, "volume", std::clamp(gain, 0.0, 10.0), nullptr);
        g_object_set(limiter_, "enabled", limit ? TRUE : FALSE, nullptr);
      }
    }
  });
}
void audio_engine::set_output(std::string output) {
  invoke([this, output = std::move(output)]() mutable {
    output_description_ = std::move(output);
    output_replaced_ = true;
  });
}

engine_clock audio_engine::clock() const {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return clock_;
}

void audio_engine::do_load(engine_stream stream, double start_seconds, bool paused) {
  gst_element_set_state(playbin_, GST_STATE_READY);
  drop_stale_messages();
  if (output_broken_ || output_replaced_) {
    // The output failed before: make it again from its description, so an
    // output that came back (a device plugged in again) is found. Or the
    // description changed.
    gst_element_set_state(playbin_, GST_STATE_NULL);
    output_replaced_ = false;
    std::string err;
    if (!make_output(&err)) {
      output_broken_ = true;
      listener_->output_failed(err);
      return;
    }
    output_broken_ = false;
  }
  gchar* uri = gst_filename_to_uri(stream.path.c_str(), nullptr);
  const uint64_t token = stream.token;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    ++generation_;
    streams_.clear();
    streams_.push_back(std::move(stream));
    filter_cursor_ = 0;
    front_heard_ = false;
  }
  g_object_set(playbin_, "uri", uri, nullptr);
  g_free(uri);
  g_object_set(playbin_, "volume", volume_, "mute", muted_ ? TRUE : FALSE, nullptr);
  loaded_ = true;
  want_playing_ = !paused;
  pending_seek_ = start_seconds > 0 ? start_seconds : -1;
  seek_in_flight_ = false;
  {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_ = engine_clock{};
    clock_.token = token;
    clock_.position = std::max(0.0, start_seconds);
    clock_.anchor_us = g_get_monotonic_time();
  }
  // A seek waits for the stream to be ready (paused); otherwise straight on.
  const GstState target = want_playing_ && pending_seek_ < 0 ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  if (gst_element_set_state(playbin_, target) == GST_STATE_CHANGE_FAILURE) {
    // The error message on the bus says why (on_error).
    return;
  }
}

void audio_engine::do_resume() {
  if (!loaded_) return;
  want_playing_ = true;
  if (pending_seek_ < 0) gst_element_set_state(playbin_, GST_STATE_PLAYING);
}

void audio_engine::do_stop() {
  set_refresh_timer(false);
  gst_element_set_state(playbin_, GST_STATE_READY);
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    ++generation_;
    streams_.clear();
    filter_cursor_ = 0;
    front_heard_ = false;
  }
  loaded_ = false;
  want_playing_ = false;
  pending_seek_ = -1;
  seek_in_flight_ = false;
  {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_ = engine_clock{};
    clock_.anchor_us = g_get_monotonic_time();
  }
  listener_->clock_changed();
}

void audio_engine::do_seek(double seconds) {
  if (!loaded_) return;
  seconds = std::max(0.0, seconds);
  GstState state = GST_STATE_NULL, pending = GST_STATE_NULL;
  gst_element_get_state(playbin_, &state, &pending, 0);
  if (pending_seek_ >= 0 || pending != GST_STATE_VOID_PENDING || state < GST_STATE_PAUSED) {
    pending_seek_ = seconds;  // done once the stream is ready
  } else {
    send_seek(seconds);
  }
  {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_.position = seconds;
    clock_.anchor_us = g_get_monotonic_time();
  }
  listener_->clock_changed();
}

void audio_engine::send_seek(double seconds) {
  // Until the seek's ASYNC_DONE the pipeline still answers a position query
  // with the old place (a STATE_CHANGED queued before the seek asks), which
  // would undo the clock's jump to the new one.
  seek_in_flight_ = gst_element_seek_simple(
      playbin_, GST_FORMAT_TIME,
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      static_cast<gint64>(seconds * GST_SECOND));
}

void audio_engine::refresh_clock(bool force_notify) {
  GstState state = GST_STATE_NULL, pending = GST_STATE_NULL;
  gst_element_get_state(playbin_, &state, &pending, 0);
  const bool playing =
      loaded_ && want_playing_ && state == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING;
  gint64 position = -1, duration = -1;
  const bool have_position = loaded_ && pending_seek_ < 0 && !seek_in_flight_ &&
                             gst_element_query_position(playbin_, GST_FORMAT_TIME, &position);
  const bool have_duration =
      loaded_ && gst_element_query_duration(playbin_, GST_FORMAT_TIME, &duration) && duration > 0;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    if (clock_.playing != playing) changed = true;
    if (have_position && position >= 0) {
      clock_.position = static_cast<double>(position) / GST_SECOND;
    } else if (clock_.playing && !playing) {
      clock_.position = clock_.now();  // keeps where the extrapolation was
    }
    if (have_duration) clock_.duration = static_cast<double>(duration) / GST_SECOND;
    clock_.playing = playing;
    clock_.anchor_us = g_get_monotonic_time();
  }
  set_refresh_timer(playing);
  if (changed || force_notify) listener_->clock_changed();
}

void audio_engine::set_refresh_timer(bool on) {
  if (on && refresh_source_ == nullptr) {
    refresh_source_ = g_timeout_source_new(kRefreshMs);
    g_source_set_callback(refresh_source_, refresh_cb, this, nullptr);
    g_source_attach(refresh_source_, context_);
  } else if (!on && refresh_source_ != nullptr) {
    g_source_destroy(refresh_source_);
    g_source_unref(refresh_source_);
    refresh_source_ = nullptr;
  }
}

gboolean audio_engine::refresh_cb(gpointer self) {
  static_cast<audio_engine*>(self)->refresh_clock(false);
  return G_SOURCE_CONTINUE;
}

void audio_engine::on_message(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_STREAM_START: {
      uint64_t token = 0;
      bool handover = false;
      {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        if (streams_.empty()) break;
        handover = front_heard_ && streams_.size() > 1;
        if (handover) {
          streams_.pop_front();  // the stream before has been heard to its end
          if (filter_cursor_ > 0) --filter_cursor_;
        }
        front_heard_ = true;
        token = streams_.front().token;
      }
      {
        // A stream that was loaded keeps the place it was loaded at (a seek
        // may be on its way there); one handed over begins at its start.
        std::lock_guard<std::mutex> lock(clock_mutex_);
        clock_.token = token;
        if (handover) {
          clock_.position = 0;
          clock_.duration = 0;
        }
        clock_.anchor_us = g_get_monotonic_time();
      }
      listener_->stream_started(token);
      refresh_clock(true);
      break;
    }
    case GST_MESSAGE_ASYNC_DONE:
      if (!loaded_) break;
      seek_in_flight_ = false;
      if (pending_seek_ >= 0) {
        const double to = pending_seek_;
        pending_seek_ = -1;
        send_seek(to);
        break;  // another ASYNC_DONE follows the seek
      }
      if (want_playing_) {
        gst_element_set_state(playbin_, GST_STATE_PLAYING);
      }
      refresh_clock(true);
      break;
    case GST_MESSAGE_STATE_CHANGED:
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(playbin_)) refresh_clock(false);
      break;
    case GST_MESSAGE_DURATION_CHANGED:
      refresh_clock(false);
      break;
    case GST_MESSAGE_EOS: {
      uint64_t token = 0;
      {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        if (!streams_.empty()) token = streams_.back().token;
      }
      double end = 0;
      {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        end = clock_.duration > 0 ? clock_.duration : clock_.now();
      }
      do_stop();
      {
        std::lock_guard<std::mutex> lock(clock_mutex_);
        clock_.token = token;
        clock_.position = end;
        clock_.duration = end;
      }
      listener_->reached_end(token);
      break;
    }
    case GST_MESSAGE_ERROR:
      on_error(message);
      break;
    default:
      break;
  }
}

void audio_engine::on_error(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  const std::string why = error && error->message ? error->message : "unknown error";
  // The output's own elements (autoaudiosink's child among them) fail for
  // the output; anything else fails for the stream.
  const bool output = descends_from(GST_MESSAGE_SRC(message), output_);
  if (error) g_error_free(error);
  g_free(debug);

  // The stream that failed is the one whose elements posted the error: a
  // stream that fails at once may already have had the next one handed
  // over after it. Without a URI to go by, the newest (once a next stream
  // has been handed over, the current one is wholly decoded).
  const std::string uri = output ? std::string() : stream_uri_of(message);
  uint64_t failed = 0;
  bool heard = false;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    if (!streams_.empty()) {
      // From the newest: a song handed over twice in a row fails as its
      // later copy.
      size_t at = streams_.size() - 1;
      bool found = uri.empty();
      for (size_t i = streams_.size(); !found && i-- > 0;) {
        gchar* stream_uri = gst_filename_to_uri(streams_[i].path.c_str(), nullptr);
        found = stream_uri != nullptr && uri == stream_uri;
        g_free(stream_uri);
        if (found) at = i;
      }
      // A stream the engine has let go of (its error came late, after the
      // pipeline was reset for another) fails nothing now playing.
      if (!found) return;
      failed = streams_[at].token;
      heard = at == 0 && streams_.size() == 1 && front_heard_;
    }
  }
  // NULL, not READY: after a stream handed over had failed, the next load
  // from READY failed too ("Internal data stream error", GStreamer 1.22).
  gst_element_set_state(playbin_, GST_STATE_NULL);
  drop_stale_messages();
  if (output) output_broken_ = true;
  // The stop keeps the clock's last place, for a retry from there.
  double at = 0;
  {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    at = clock_.now();
  }
  do_stop();
  {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    clock_.position = at;
  }
  if (output) {
    listener_->output_failed(why);
  } else {
    listener_->stream_failed(failed, heard, why);
  }
}

// A failing stream posts more than one error (its demuxer's, then the
// streaming thread's "Internal data stream error"), and the later ones may
// still wait on the bus when the pipeline is reset: taken then, they would
// fail the next stream loaded, a good song skipped for the one before it.
// With the pipeline at READY or NULL no streaming thread is left to post, so
// what waits is the last run's, and is dropped.
void audio_engine::drop_stale_messages() {
  GstBus* bus = gst_element_get_bus(playbin_);
  gst_bus_set_flushing(bus, TRUE);
  gst_bus_set_flushing(bus, FALSE);
  gst_object_unref(bus);
}

gboolean audio_engine::bus_cb(GstBus*, GstMessage* message, gpointer self) {
  static_cast<audio_engine*>(self)->on_message(message);
  return G_SOURCE_CONTINUE;
}

void audio_engine::about_to_finish_cb(GstElement*, gpointer self) {
  static_cast<audio_engine*>(self)->on_about_to_finish();
}

void audio_engine::on_about_to_finish() {
  uint64_t after = 0, generation = 0;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    if (streams_.empty()) return;
    after = streams_.back().token;
    generation = generation_;
  }
  std::optional<engine_stream> next = listener_->next_stream(after);
  if (!next) return;
  gchar* uri = gst_filename_to_uri(next->path.c_str(), nullptr);
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    if (generation != generation_) {
      g_free(uri);
      return;  // a load or stop came in meanwhile
    }
    streams_.push_back(std::move(*next));
  }
  // Not under streams_mutex_: setting the URI takes playbin's lock, which a
  // state change on the engine thread holds while it waits for the
  // streaming threads (and the gain filter's probe takes streams_mutex_).
  g_object_set(playbin_, "uri", uri, nullptr);
  g_free(uri);
}

GstPadProbeReturn audio_engine::filter_probe_cb(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* engine = static_cast<audio_engine*>(self);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
    engine->on_stream_start_at_filter();
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    engine->on_caps_at_filter(caps);
  }
  return GST_PAD_PROBE_OK;
}

void audio_engine::on_stream_start_at_filter() {
  double gain = 1.0;
  bool limit = false;
  // Under the lock, so that set_stream_gain's change for the stream before
  // cannot land after this one.
  std::lock_guard<std::mutex> lock(streams_mutex_);
  if (filter_cursor_ < streams_.size()) {
    gain = streams_[filter_cursor_].gain;
    limit = streams_[filter_cursor_].limit;
    ++filter_cursor_;
  }
  // Set before the stream's first buffer reaches the elements: the event is
  // serialised with the data, so the gain changes exactly where the stream
  // begins.
  g_object_set(gain_, "volume", std::clamp(gain, 0.0, 10.0), nullptr);
  g_object_set(limiter_, "enabled", limit ? TRUE : FALSE, nullptr);
}

void audio_engine::on_caps_at_filter(GstCaps* caps) {
  // The filter hands on the format it was given (converting inside for the
  // limiter), so that whatever follows sees the decoder's own samples.
  if (caps != nullptr && gst_caps_is_fixed(caps)) g_object_set(caps_out_, "caps", caps, nullptr);
}

}  // namespace tamsel::player
