/*
 * Serves MPRIS on the session bus, with all its D-Bus work on the engine thread's context. connect
 * checks that a bus exists, parses the interface XML and asks for the bus asynchronously.
 * on_connection then registers both interfaces, subscribes to the player's changes and claims the
 * bus name, falling back to a per-process instance name. Property reads and method calls work from
 * a fresh playback snapshot. update compares each watched property with the value last sent and
 * emits PropertiesChanged only for those that differ, plus Seeked when the position jumps. The
 * destructor unregisters and frees everything on the engine thread, waiting at most two seconds.
 */
#include "playback/mpris.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

namespace tamsel::player {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
// A track id is this prefix followed by the snapshot's uid, so each start of a song gets its own
// id. SetPosition compares the id it is given against the one built the same way.
constexpr const char* kTrackPrefix = "/org/tamsel/Player/Track/";
constexpr const char* kIdentity = "Tamsel Music Player";
constexpr const char* kDesktopEntry = "org.tamsel.Player";
// A position this far from where it would have been is a seek.
constexpr double kSeekedAfterSeconds = 0.5;

// connect parses this, and on_connection registers its interfaces by index, so the root interface
// must stay first and the player interface second.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>
)xml";

// The properties PropertiesChanged reports (Position never is: clients
// extrapolate it, and Seeked tells them of a jump).
const std::vector<std::pair<const char*, const char*>>& watched_properties() {
  // Allocated once and never freed, so it stays valid for the whole process. Interface and
  // property name together form the key into sent_.
  static const auto* list = new std::vector<std::pair<const char*, const char*>>{
      {kRootInterface, "CanRaise"},     {kPlayerInterface, "PlaybackStatus"},
      {kPlayerInterface, "LoopStatus"}, {kPlayerInterface, "Shuffle"},
      {kPlayerInterface, "Metadata"},   {kPlayerInterface, "Volume"},
      {kPlayerInterface, "CanGoNext"},  {kPlayerInterface, "CanGoPrevious"},
      {kPlayerInterface, "CanPlay"},    {kPlayerInterface, "CanPause"},
      {kPlayerInterface, "CanSeek"}};
  return *list;
}

// The fall-through after the switch means stopped, and any value the cases do not name, reads as
// "Stopped".
const char* mpris_status(playback_status status) {
  switch (status) {
    case playback_status::playing:
      return "Playing";
    case playback_status::paused:
      return "Paused";
    case playback_status::stopped:
      break;
  }
  return "Stopped";
}

const char* loop_status(repeat_mode mode) {
  switch (mode) {
    case repeat_mode::one:
      return "Track";
    case repeat_mode::all:
      return "Playlist";
    case repeat_mode::off:
      break;
  }
  return "None";
}

// Rounds to the nearest microsecond: 3.0000007 s gives 3000001.
int64_t microseconds(double seconds) {
  return static_cast<int64_t>(std::llround(seconds * 1e6));
}

// While playing, the snapshot's position is moved on by the time since captured_us. A negative
// elapsed time adds nothing, and a known duration caps the result. Example: position 10 captured
// 1.5 s ago with duration 11 gives 11, not 11.5.
double position_now(const playback_snapshot& s) {
  if (s.status != playback_status::playing) return s.position;
  const double moved = static_cast<double>(g_get_monotonic_time() - s.captured_us) / 1e6;
  const double at = s.position + std::max(0.0, moved);
  return s.duration > 0 ? std::min(at, s.duration) : at;
}

// Whether a session bus can be reached without starting one: GLib would
// otherwise run dbus-launch (X11 autolaunch), leaving a bus daemon behind.
bool session_bus_reachable(std::string* why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    struct stat st {};
    // The usual per-user bus socket counts only when it exists and is a socket, not just any file
    // at that path.
    if (::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return true;
    }
  }
  *why = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  return false;
}

}  // namespace

mpris_service::mpris_service(playback& player, track_catalog& catalog, window_control window,
                             log_function log)
    : player_(player), catalog_(catalog), window_(std::move(window)), log_(std::move(log)) {}

// stopping_ is set first, so the observer stops scheduling updates and a connection that arrives
// late is dropped in on_connection. The promise is held by a shared_ptr that the queued work also
// captures, so it stays alive even if the bounded wait below returns first.
mpris_service::~mpris_service() {
  stopping_ = true;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> left = done->get_future();
  player_.engine().invoke([this, done] {
    if (owner_id_ != 0) g_bus_unown_name(owner_id_);
    if (connection_ != nullptr) {
      if (root_id_ != 0) g_dbus_connection_unregister_object(connection_, root_id_);
      if (player_id_ != 0) g_dbus_connection_unregister_object(connection_, player_id_);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    for (auto& [name, value] : sent_) g_variant_unref(value);
    sent_.clear();
    if (metadata_ != nullptr) g_variant_unref(metadata_);
    metadata_ = nullptr;
    done->set_value();
  });
  left.wait_for(std::chrono::seconds(2));
}

// Only queues connect on the engine thread, so the g_bus_get callback and every later D-Bus
// callback run on that thread's context.
void mpris_service::start() {
  player_.engine().invoke([this] { connect(); });
}

// name_mutex_ is the same lock the name-acquired and name-lost callbacks take when they write
// bus_name_.
std::string mpris_service::bus_name() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return bus_name_;
}

// Each early return leaves connection_ null, and update then does nothing because of its first
// check.
void mpris_service::connect() {
  std::string why;
  if (!session_bus_reachable(&why)) {
    log_("media keys and desktop controls (MPRIS) are off: " + why);
    return;
  }
  GError* error = nullptr;
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node_ == nullptr) {
    log_(std::string("MPRIS is off: ") + (error ? error->message : "bad interface description"));
    if (error) g_error_free(error);
    return;
  }
  // Asynchronous: the callback comes on this thread's context (the engine's).
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        // On failure, connection_ stays null, so the service stays silent without any further
        // cleanup.
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        auto* service = static_cast<mpris_service*>(self);
        if (connection == nullptr) {
          service->log_(std::string("media keys and desktop controls (MPRIS) are off: ") +
                        (error ? error->message : "no session bus"));
          if (error) g_error_free(error);
          return;
        }
        service->on_connection(connection);
      },
      this);
}

// The connection reference from g_bus_get_finish is owned here. It is released at once while
// stopping, or else kept in connection_ until the destructor unrefs it.
void mpris_service::on_connection(GDBusConnection* connection) {
  if (stopping_) {
    g_object_unref(connection);
    return;
  }
  connection_ = connection;
  // The bus going away must not end the process (GLib's default for the
  // shared session connection is to raise SIGTERM then).
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  // One vtable serves both interfaces. The callbacks recover the service from the user data
  // pointer and dispatch on the interface name.
  static const GDBusInterfaceVTable vtable = {method_cb, get_property_cb, set_property_cb, {}};
  GError* error = nullptr;
  root_id_ = g_dbus_connection_register_object(connection_, kObjectPath, node_->interfaces[0],
                                               &vtable, this, nullptr, &error);
  if (root_id_ != 0) {
    player_id_ = g_dbus_connection_register_object(connection_, kObjectPath, node_->interfaces[1],
                                                   &vtable, this, nullptr, &error);
  }
  // If the player interface fails, the root registration stays in root_id_ and the destructor
  // removes it.
  if (root_id_ == 0 || player_id_ == 0) {
    log_(std::string("MPRIS is off: ") + (error ? error->message : "cannot register"));
    if (error) g_error_free(error);
    return;
  }
  // The first change since the last update schedules one invoke, because exchange returns false
  // only once. Later changes see true and return. The flag is cleared before update runs, so a
  // change during update schedules another one.
  player_.add_observer([this] {
    // Any thread; coalesced, and sent from the engine thread.
    if (stopping_ || update_pending_.exchange(true)) return;
    player_.engine().invoke([this] {
      update_pending_ = false;
      if (!stopping_) update();
    });
  });
  // Filling sent_ before the name is owned makes later updates signal only real differences.
  update();  // the values the bus is told first
  // With DO_NOT_QUEUE, a name another process already holds is not waited for; the lost callback
  // runs instead and leads to on_name_lost.
  owner_id_ = g_bus_own_name_on_connection(
      connection_, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar* name, gpointer self) {
        auto* service = static_cast<mpris_service*>(self);
        std::lock_guard<std::mutex> lock(service->name_mutex_);
        service->bus_name_ = name;
      },
      [](GDBusConnection*, const gchar* name, gpointer self) {
        static_cast<mpris_service*>(self)->on_name_lost(name);
      },
      this, nullptr);
}

// On losing the plain name, this claims kBusName plus ".instance" and the process id, for example
// ".instance4242". If that instance name is the one lost, it logs and stops, so the retries end
// after one fallback.
void mpris_service::on_name_lost(const char* name) {
  {
    std::lock_guard<std::mutex> lock(name_mutex_);
    bus_name_.clear();
  }
  if (stopping_ || connection_ == nullptr) return;
  // Another player of ours holds the name: MPRIS's rule for a second
  // instance is a name of its own under it.
  const std::string instance = std::string(kBusName) + ".instance" + std::to_string(::getpid());
  if (instance == name) {
    log_("MPRIS is off: the bus name " + instance + " is taken");
    return;
  }
  g_bus_unown_name(owner_id_);
  owner_id_ = g_bus_own_name_on_connection(
      connection_, instance.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar* acquired, gpointer self) {
        auto* service = static_cast<mpris_service*>(self);
        std::lock_guard<std::mutex> lock(service->name_mutex_);
        service->bus_name_ = acquired;
      },
      [](GDBusConnection*, const gchar* lost, gpointer self) {
        static_cast<mpris_service*>(self)->on_name_lost(lost);
      },
      this, nullptr);
}

// Returns a strong reference that the caller owns. With nothing current, the map holds only the
// NoTrack id. Otherwise the map is cached by uid and track id, so repeated updates for the same
// start skip the catalog lookup and cover_file.
GVariant* mpris_service::metadata(const playback_snapshot& s) {
  if (s.uid == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(kNoTrack));
    return g_variant_ref_sink(g_variant_builder_end(&builder));
  }
  if (metadata_ != nullptr && metadata_uid_ == s.uid && metadata_track_ == s.track_id) {
    return g_variant_ref(metadata_);
  }
  std::optional<catalog_track> t = find_track(catalog_, s.track_id, s.path);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  const std::string id = kTrackPrefix + std::to_string(s.uid);
  g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(id.c_str()));
  if (t) {
    // g_variant_new_string needs valid UTF-8, so a tag that is not valid UTF-8 is sent as an empty
    // string rather than passed through.
    auto text = [](const std::string& value) {
      return g_variant_new_string(g_utf8_validate(value.c_str(), -1, nullptr) ? value.c_str() : "");
    };
    auto list = [&](const std::string& value) {
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      if (!value.empty()) g_variant_builder_add_value(&names, text(value));
      return g_variant_builder_end(&names);
    };
    // The decoder's duration from the snapshot wins, and the catalog's duration is used only while
    // the snapshot's is still 0.
    const double length = s.duration > 0 ? s.duration : t->duration;
    if (length > 0) {
      g_variant_builder_add(&builder, "{sv}", "mpris:length",
                            g_variant_new_int64(microseconds(length)));
    }
    // With no title tag, the file name is used: "/music/a/b.flac" becomes "b.flac", and a path
    // without a slash is used whole.
    const size_t slash = t->path.rfind('/');
    const std::string title =
        !t->title.empty() ? t->title : t->path.substr(slash == std::string::npos ? 0 : slash + 1);
    g_variant_builder_add(&builder, "{sv}", "xesam:title", text(title));
    g_variant_builder_add(&builder, "{sv}", "xesam:artist", list(t->artist));
    g_variant_builder_add(&builder, "{sv}", "xesam:album", text(t->album));
    g_variant_builder_add(&builder, "{sv}", "xesam:albumArtist",
                          list(t->album_artist.empty() ? t->artist : t->album_artist));
    if (t->track_number > 0) {
      g_variant_builder_add(&builder, "{sv}", "xesam:trackNumber",
                            g_variant_new_int32(static_cast<int32_t>(t->track_number)));
    }
    if (t->disc_number > 0) {
      g_variant_builder_add(&builder, "{sv}", "xesam:discNumber",
                            g_variant_new_int32(static_cast<int32_t>(t->disc_number)));
    }
    const std::string cover = catalog_.cover_file(t->album_id);
    if (!cover.empty()) {
      if (gchar* uri = g_filename_to_uri(cover.c_str(), nullptr, nullptr)) {
        g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(uri));
        g_free(uri);
      }
    }
  }
  // The cache keeps its own reference and the caller gets the one from ref_sink, so each side
  // unrefs independently.
  GVariant* value = g_variant_ref_sink(g_variant_builder_end(&builder));
  if (metadata_ != nullptr) g_variant_unref(metadata_);
  metadata_ = g_variant_ref(value);
  metadata_uid_ = s.uid;
  metadata_track_ = s.track_id;
  return value;
}

// Returns a new floating value, except Metadata, which returns a full reference, or nullptr for a
// name it does not know. Callers must handle both reference kinds, as update does with
// g_variant_take_ref.
GVariant* mpris_service::property(const std::string& interface, const std::string& name,
                                  const playback_snapshot& s) {
  // With nothing current (uid 0), the navigation and transport Can* properties all read false.
  const bool current = s.uid != 0;
  if (interface == kRootInterface) {
    if (name == "CanQuit" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (name == "CanRaise") {
      // window_.can_raise may be an empty std::function, and the check keeps it from being called
      // then.
      return g_variant_new_boolean(window_.can_raise && window_.can_raise());
    }
    if (name == "Identity") return g_variant_new_string(kIdentity);
    if (name == "DesktopEntry") return g_variant_new_string(kDesktopEntry);
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") {
      return g_variant_new_strv(nullptr, 0);
    }
    return nullptr;
  }
  if (name == "PlaybackStatus") return g_variant_new_string(mpris_status(s.status));
  if (name == "LoopStatus") return g_variant_new_string(loop_status(s.repeat));
  if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate") {
    return g_variant_new_double(1.0);
  }
  if (name == "Shuffle") return g_variant_new_boolean(s.shuffle);
  if (name == "Metadata") return metadata(s);
  // Muted reads as volume 0, and unmuting changes Volume back, so clients see it as a volume
  // change.
  if (name == "Volume") return g_variant_new_double(s.muted ? 0.0 : s.volume);
  if (name == "Position") return g_variant_new_int64(microseconds(position_now(s)));
  if (name == "CanGoNext") return g_variant_new_boolean(current && s.has_next);
  if (name == "CanGoPrevious" || name == "CanPlay" || name == "CanPause" || name == "CanSeek") {
    return g_variant_new_boolean(current);
  }
  if (name == "CanControl") return g_variant_new_boolean(TRUE);
  return nullptr;
}

// Runs on the engine thread only, from on_connection and the coalesced observer. sent_ and the
// sent_* fields are read and written without a lock.
void mpris_service::update() {
  if (connection_ == nullptr || player_id_ == 0) return;
  const playback_snapshot s = player_.snapshot();
  std::map<std::string, GVariantBuilder> changed;
  for (const auto& [interface, name] : watched_properties()) {
    // take_ref turns the floating values into owned ones and leaves metadata's full reference as
    // it is, so each value in sent_ holds exactly one reference.
    GVariant* value = g_variant_take_ref(property(interface, name, s));
    const std::string key = std::string(interface) + "." + name;
    auto it = sent_.find(key);
    if (it != sent_.end() && g_variant_equal(it->second, value)) {
      g_variant_unref(value);
      continue;
    }
    // Changes are grouped by interface. A volume-only change emits one signal for the player
    // interface containing only Volume, and nothing for the root interface.
    auto [slot, fresh] = changed.try_emplace(interface);
    if (fresh) g_variant_builder_init(&slot->second, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&slot->second, "{sv}", name, value);
    if (it != sent_.end()) {
      g_variant_unref(it->second);
      it->second = value;
    } else {
      sent_.emplace(key, value);
    }
  }
  for (auto& [interface, builder] : changed) {
    // Passing &builder for a{sv} ends the builder inside g_variant_new. nullptr for "as" sends an
    // empty list of invalidated properties.
    g_dbus_connection_emit_signal(
        connection_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", interface.c_str(), &builder, nullptr), nullptr);
  }
  // Seeked: the same song, somewhere other than where it would have been.
  const int64_t now = g_get_monotonic_time();
  const double position = position_now(s);
  // Example: 40 s was sent while playing, and this update comes 10 s later, so 50 s is expected. A
  // position of 80 s differs by 30 s, more than 0.5 s, and emits Seeked(80000000). A new uid never
  // emits Seeked.
  if (s.uid != 0 && s.uid == sent_uid_) {
    double expected = sent_position_;
    if (sent_playing_) expected += static_cast<double>(now - sent_at_us_) / 1e6;
    if (std::fabs(position - expected) > kSeekedAfterSeconds) {
      g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                    g_variant_new("(x)", microseconds(position)), nullptr);
    }
  }
  // Recorded on every pass, even with nothing current, so the next update measures its drift from
  // this one.
  sent_uid_ = s.uid;
  sent_position_ = position;
  sent_at_us_ = now;
  sent_playing_ = s.status == playback_status::playing;
}

// The snapshot is taken before any command runs, so Seek and SetPosition work from the state the
// client saw, not from the state a command leaves.
void mpris_service::call(const std::string& interface, const std::string& method,
                         GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (interface == kRootInterface) {
    // Quit falls through here too: CanQuit is false, yet the call still gets an empty successful
    // reply.
    if (method == "Raise" && window_.raise) window_.raise();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const playback_snapshot s = player_.snapshot();
  if (method == "Next") {
    player_.next(false);
  } else if (method == "Previous") {
    player_.previous(false);
  } else if (method == "Pause") {
    player_.pause();
  } else if (method == "Play") {
    player_.play();
  } else if (method == "PlayPause") {
    player_.toggle();
  } else if (method == "Stop") {
    player_.stop();
  } else if (method == "Seek") {
    gint64 offset = 0;
    g_variant_get(parameters, "(x)", &offset);
    if (s.uid != 0) {
      // Example: at 100 s of a 180 s song, an offset of +90 s reaches 190, at or past the end, and
      // plays the next song. An offset of -200 s seeks to 0.
      const double target = position_now(s) + static_cast<double>(offset) / 1e6;
      // Past the end counts as Next; before the start, the start.
      if (s.duration > 0 && target >= s.duration) {
        player_.next(false);
      } else {
        player_.seek(std::max(0.0, target));
      }
    }
  } else if (method == "SetPosition") {
    const gchar* track = nullptr;
    gint64 position = 0;
    // "&o" borrows the string from parameters, so track must not be freed or kept past this call.
    g_variant_get(parameters, "(&ox)", &track, &position);
    const std::string expected = kTrackPrefix + std::to_string(s.uid);
    const double seconds = static_cast<double>(position) / 1e6;
    // A stale track id or a place outside the song is ignored, as MPRIS says.
    if (s.uid != 0 && expected == track && seconds >= 0 &&
        (s.duration <= 0 || seconds <= s.duration)) {
      // seek_in carries the uid, so the player can tell whether the song is still current when the
      // command arrives.
      player_.seek_in(s.uid, seconds);
    }
  } else if (method == "OpenUri") {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                          "opening a URI is not supported");
    return;
  }
  // Every method except OpenUri ends with an empty successful reply, including a Seek or
  // SetPosition that was ignored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns false with a D-Bus error for an unknown loop name and for any property it does not
// accept. Volume ignores NaN and infinities and clamps the rest, so 1.7 becomes 1.0.
bool mpris_service::set_property(const std::string& name, GVariant* value, GError** error) {
  if (name == "LoopStatus") {
    const std::string loop = g_variant_get_string(value, nullptr);
    if (loop == "None") {
      player_.set_repeat(repeat_mode::off);
    } else if (loop == "Track") {
      player_.set_repeat(repeat_mode::one);
    } else if (loop == "Playlist") {
      player_.set_repeat(repeat_mode::all);
    } else {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such loop status");
      return false;
    }
  } else if (name == "Shuffle") {
    player_.set_shuffle(g_variant_get_boolean(value));
  } else if (name == "Volume") {
    const double volume = g_variant_get_double(value);
    if (std::isfinite(volume)) player_.set_volume(std::clamp(volume, 0.0, 1.0));
  } else if (name == "Rate") {
    // Only 1.0 is offered (MinimumRate = MaximumRate); other rates are ignored.
  } else {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "read-only property");
    return false;
  }
  return true;
}

void mpris_service::method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                              const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<mpris_service*>(self)->call(interface, method, parameters, invocation);
}

GVariant* mpris_service::get_property_cb(GDBusConnection*, const gchar*, const gchar*,
                                         const gchar* interface, const gchar* name, GError** error,
                                         gpointer self) {
  auto* service = static_cast<mpris_service*>(self);
  GVariant* value = service->property(interface, name, service->player_.snapshot());
  // A nullptr from property becomes an UnknownProperty error for the caller.
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
  }
  return value;
}

gboolean mpris_service::set_property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* name, GVariant* value, GError** error,
                                        gpointer self) {
  return static_cast<mpris_service*>(self)->set_property(name, value, error) ? TRUE : FALSE;
}

}  // namespace tamsel::player
