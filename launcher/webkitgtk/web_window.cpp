#include "web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "tamsel/app.h"  // TAMSEL_STRUCT_HAS
#include "toolkit.h"
#include "web_view_policy.h"

namespace tamsel::webkitgtk {
namespace {

// The one window of the process and its web view, from warm (or create) to
// the end of run. Never freed (docs/architecture.md: why the process ends
// with _exit).
struct web_window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // ours (a strong reference) until the window holds it
  GdkRGBA background{};
  bool loop_running = false;
  bool closed = false;     // the user closed the window
  std::string terminated;  // why the web view's process ended, if it did
};
web_window& current = *new web_window;
// Read from other threads (a backend answering D-Bus's Raise).
std::atomic<bool> shown{false};

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "the web view's process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "the web view's process exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the web view's process was terminated";
  }
  return "the web view's process terminated";
}

void quit_loop() {
  if (current.loop_running) {
    current.loop_running = false;
    gtk_main_quit();
  }
}

void on_destroy(GtkWidget*, gpointer) {
  current.window = nullptr;
  current.view = nullptr;
  if (current.terminated.empty()) current.closed = true;
  quit_loop();
}

// The window outlives this handler: the signal comes from inside WebKit's
// handling of the lost process, and a web view destroyed from within that
// emission has been seen to crash WebKitGTK 2.50 (not with a killed web
// process on Xvfb, where it happened to survive). So the loop is only left
// here, and run_web_window destroys the window once gtk_main has returned.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  current.terminated = termination_text(reason);
  quit_loop();
}

// Until WebKit has a frame of the page, the web view draws nothing and what
// shows is the window's: first the X window's own background, which the X
// server fills in when the window is mapped (black unless set), then GTK's
// theme background (light grey). Both are made the player's colour.
void on_realize(GtkWidget* window, gpointer) {
  // Deprecated, yet still how GTK 3 sets the X window's own background.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(window), &current.background);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void paint_background(GtkWidget* window) {
  gchar* colour = gdk_rgba_to_string(&current.background);  // "rgb(r,g,b)", parsed, not given
  const std::string css = std::string("window { background-color: ") + colour + "; }";
  g_free(colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
}

// The web view with WebKit's data (local storage, IndexedDB, caches) kept in
// `<XDG data>/<folder>` and `<XDG cache>/<folder>`. WebKit's own default is
// the program name, which is the application id; the folder is named apart
// from it so that data kept under an earlier name stays the player's.
WebKitWebView* new_web_view(const char* folder) {
  gchar* data = g_build_filename(g_get_user_data_dir(), folder, nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), folder, nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);  // the view holds it
  return view;
}

// The settings' data folder, when the launcher gave one.
const char* data_folder_of(const tamsel_window_settings& settings) {
  const bool given = TAMSEL_STRUCT_HAS(tamsel_window_settings, &settings, data_folder) &&
                     settings.data_folder != nullptr && settings.data_folder[0] != '\0' &&
                     std::strchr(settings.data_folder, '/') == nullptr;
  return given ? settings.data_folder : settings.application_id;
}

// The web view of `settings`, with its colour and rules, held by `current`
// until the window takes it. GTK must be initialised.
bool make_web_view(const tamsel_window_settings& settings, std::string* err) {
  if (settings.background == nullptr || !gdk_rgba_parse(&current.background, settings.background)) {
    *err = std::string("the background colour '") +
           (settings.background != nullptr ? settings.background : "") + "' is not a colour";
    return false;
  }
  auto* view = new_web_view(data_folder_of(settings));
  // A widget is born floating, owned by the first container it is put in;
  // until the window exists the reference is ours.
  g_object_ref_sink(view);
  WebKitSettings* view_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(view_settings, settings.debug != 0);
  // Before the first load, so the view is this colour until the page paints.
  webkit_web_view_set_background_color(view, &current.background);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // Before the first load as well: WebKit asks for the notification
  // permissions when it starts the web process.
  apply_web_view_policy(view, settings.url);
  current.view = view;
  return true;
}

// Runs GTK's main loop until `deadline` (g_get_monotonic_time's clock), or
// until the web view's process has ended.
void run_loop_until(gint64 deadline) {
  GMainContext* context = g_main_context_default();
  bool due = false;
  const gint64 now = g_get_monotonic_time();
  if (deadline <= now) return;
  const guint timer = g_timeout_add(
      static_cast<guint>((deadline - now + 999) / 1000),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &due);
  while (!due && current.terminated.empty()) g_main_context_iteration(context, TRUE);
  if (!due) g_source_remove(timer);
}

}  // namespace

bool warm_web_view(const tamsel_window_settings& settings, uint32_t milliseconds,
                   std::string* err) {
  const gint64 deadline = g_get_monotonic_time() + gint64{milliseconds} * 1000;
  if (current.view == nullptr && !make_web_view(settings, err)) return false;
  // The web process (and the network process it connects to) starts with
  // the view's first load; an empty page asks nothing of the server, which
  // may not be listening yet. The player's page then loads in the same
  // process: WebKit keeps a view's process for a navigation away from
  // about:blank.
  webkit_web_view_load_uri(current.view, "about:blank");
  run_loop_until(deadline);
  if (!current.terminated.empty()) {
    *err = current.terminated;
    return false;
  }
  return true;
}

bool create_web_window(const tamsel_window_settings& settings, std::string* err) {
  if (current.view == nullptr && !make_web_view(settings, err)) return false;
  if (!current.terminated.empty()) {
    *err = current.terminated;
    return false;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    *err = "GTK could not create a window";
    return false;
  }
  paint_background(window);
  gtk_window_set_title(GTK_WINDOW(window), settings.title);
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  // On a toplevel the size request is its minimum size, which GTK hands the
  // window manager as WM_NORMAL_HINTS.
  gtk_widget_set_size_request(window, settings.min_width, settings.min_height);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(current.view));
  g_object_unref(current.view);  // the window holds it now
  gtk_application_add_window(application(), GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  raise_window_on_notification_click(current.view, GTK_WINDOW(window));
  current.window = window;
  webkit_web_view_load_uri(current.view, settings.url);
  return true;
}

bool run_web_window(std::string* err) {
  if (current.window == nullptr) {
    *err = "there is no window to run";
    return false;
  }
  gtk_widget_show_all(current.window);
  current.loop_running = true;
  shown = true;
  gtk_main();
  shown = false;
  if (current.window != nullptr) {
    gtk_widget_destroy(current.window);
    // The loop no longer runs: hand the X server the window's end now, so
    // it leaves the screen before the browser fallback opens.
    gdk_display_flush(gdk_display_get_default());
  }
  if (current.closed) return true;
  *err = current.terminated.empty() ? "the window's event loop ended" : current.terminated;
  return false;
}

bool web_window_shown() {
  return shown;
}

bool present_web_window() {
  if (!shown) return false;
  // GTK is the main thread's: the request waits for its loop there.
  g_idle_add(
      [](gpointer) -> gboolean {
        if (shown && current.window != nullptr) gtk_window_present(GTK_WINDOW(current.window));
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return true;
}

}  // namespace tamsel::webkitgtk
