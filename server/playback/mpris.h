// The player on the desktop's session bus: MPRIS (org.mpris.MediaPlayer2 and
// its Player interface), which media keys, desktop shells and playerctl use.
// It runs on the audio engine's thread and GMainContext, from start-up on,
// before anything has played. Without a session bus (a plain console, CI) the
// player works as before and says so once.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "playback/playback.h"
#include "playback/track_catalog.h"

namespace tamsel::player {

// The window the player is shown in, as far as D-Bus's Raise needs it.
struct window_control {
  std::function<bool()> can_raise;  // a window is there to bring forward
  std::function<void()> raise;
};

class mpris_service {
 public:
  using log_function = std::function<void(const std::string& line)>;

  // The well-known name; ".instance<pid>" is added when another process
  // holds it.
  static constexpr const char* kBusName = "org.mpris.MediaPlayer2.tamsel";

  mpris_service(playback& player, track_catalog& catalog, window_control window, log_function log);
  ~mpris_service();  // leaves the bus (call before the engine thread ends)
  mpris_service(const mpris_service&) = delete;
  mpris_service& operator=(const mpris_service&) = delete;

  // Connects to the session bus and takes the name, on the engine thread;
  // returns at once.
  void start();

  // The bus name held, once it is ("" before, or without a bus). Any thread.
  std::string bus_name() const;

 private:
  void connect();  // engine thread
  void on_connection(GDBusConnection* connection);
  void on_name_lost(const char* name);
  void update();  // engine thread: sends what changed
  GVariant* property(const std::string& interface, const std::string& name,
                     const playback_snapshot& s);
  GVariant* metadata(const playback_snapshot& s);
  void call(const std::string& interface, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation);
  bool set_property(const std::string& name, GVariant* value, GError** error);

  static void method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* get_property_cb(GDBusConnection*, const gchar*, const gchar*,
                                   const gchar* interface, const gchar* name, GError** error,
                                   gpointer self);
  static gboolean set_property_cb(GDBusConnection*, const gchar*, const gchar*,
                                  const gchar* interface, const gchar* name, GVariant* value,
                                  GError** error, gpointer self);

  playback& player_;
  track_catalog& catalog_;
  window_control window_;
  log_function log_;

  // Engine thread only.
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint root_id_ = 0, player_id_ = 0, owner_id_ = 0;
  std::map<std::string, GVariant*> sent_;  // what the bus was last told, by property
  uint64_t sent_uid_ = 0;
  double sent_position_ = 0;
  int64_t sent_at_us_ = 0;
  bool sent_playing_ = false;
  // The metadata of the track last looked up (a lookup per change is one
  // index read, and the cover may be written once).
  int64_t metadata_track_ = -1;
  uint64_t metadata_uid_ = 0;
  GVariant* metadata_ = nullptr;

  std::atomic<bool> update_pending_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex name_mutex_;
  std::string bus_name_;
};

}  // namespace tamsel::player
