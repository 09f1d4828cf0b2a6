#include "web_view_policy.h"

#include <string>

#include "desktop_handoff.h"
#include "download_names.h"
#include "link_policy.h"

namespace tamsel::webkitgtk {
namespace {

// One per process, like the window; never freed, so a late signal never
// reaches freed memory (docs/architecture.md).
struct policy_state {
  std::string player_url;
  uri_origin player;
  GtkWindow* window = nullptr;  // the view's window once it has one; cleared when it is destroyed
};

bool is_mailto(const std::string& uri) {
  return g_ascii_strncasecmp(uri.c_str(), "mailto:", 7) == 0;
}

// A request to open a new window (target="_blank", window.open) is always
// for a top-level page: the player's own opens in this window, another
// site's on the desktop, anything else nowhere. No second window is made.
// WebKit asks only for a user's click: window.open without one is blocked
// by its default popup policy.
void open_as_new_window(WebKitWebView* view, const std::string& uri, const policy_state& state) {
  const link_place place = place_of(uri, state.player);
  if (place == link_place::window) {
    webkit_web_view_load_uri(view, uri.c_str());
  } else if (place == link_place::desktop) {
    hand_off_to_desktop(uri);
  }
}

std::string requested_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// A link with a target of a new window comes as a policy decision...
// A navigation of the main frame or of a sub-frame: WebKitGTK 4.1 does not
// say which, nor does the view's URI until the new page commits (a load of
// another site runs in a new web process). So an http(s) navigation to
// another origin is let through here (a frame of another site may load in
// the page) and a main-frame one is stopped at its response, or at its
// failure, below: the web view does ask the other site for the page once,
// without showing it. A mailto: navigation would
// replace the page with nothing, so it never proceeds, and is handed to the
// desktop only when the user clicked for it, since a frame may ask without.
gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action,
                           const std::string& uri, link_place place) {
  switch (place) {
    case link_place::window:
    case link_place::webkit:
      return FALSE;
    case link_place::desktop:
      if (!is_mailto(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      if (webkit_navigation_action_is_user_gesture(action)) hand_off_to_desktop(uri);
      return TRUE;
    case link_place::nowhere:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// The main frame's page from another site: it is not shown, and goes to the
// desktop. (A frame of another site is not the main frame's main resource
// and shows as usual.)
gboolean decide_response(WebKitPolicyDecision* decision, const policy_state& state) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  const char* answered =
      webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
  const std::string uri = answered != nullptr ? answered : "";
  if (place_of(uri, state.player) != link_place::desktop) return FALSE;
  webkit_policy_decision_ignore(decision);
  hand_off_to_desktop(uri);
  return TRUE;
}

// ...window.open() asks for a new web view through "create" instead; no
// view is made for either.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  open_as_new_window(view, requested_uri(action), *static_cast<const policy_state*>(data));
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto* state = static_cast<const policy_state*>(data);
  // Other responses keep WebKit's default: shown when it can, and saved as
  // a download for a Content-Disposition: attachment reply.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(decision, *state);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = requested_uri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    open_as_new_window(view, uri, *state);
    return TRUE;
  }
  return decide_navigation(decision, action, uri, place_of(uri, state->player));
}

// The main frame starting (or being redirected) to another site's page: the
// load is stopped before anything of it is shown, so the player stays, and
// the page goes to the desktop. Stopping a provisional load keeps the page
// that was shown, and WebKit shows no error page for a cancelled load.
// A main-frame load of another site's page that fails before any answer
// (offline, no such host, a refused connection or a TLS error) would show
// WebKit's error page in place of the player: the player stays and the
// desktop gets the page instead, and shows its own error if it must. A load
// stopped by decide_response, or cancelled by a newer one, is quietly let go.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const gchar* failing_uri, GError* error,
                        gpointer data) {
  const auto* state = static_cast<const policy_state*>(data);
  const std::string uri = failing_uri != nullptr ? failing_uri : "";
  if (place_of(uri, state->player) != link_place::desktop) return FALSE;
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR,
                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    hand_off_to_desktop(uri);
  }
  return TRUE;
}

// Notifications: the player's origin holds the permission before any page
// asks (Notification.permission is "granted" from the start), and a request
// from the player's page, which WebKit still passes here, is granted. The
// request does not say who asks; WebKit itself denies a frame of another
// origin (seen with 2.50: its request never reaches this signal), so a
// request is granted while the main frame shows the player's own origin,
// and denied otherwise. Every other permission keeps WebKit's default,
// which denies it.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const auto* state = static_cast<const policy_state*>(data);
  const char* shown = webkit_web_view_get_uri(view);
  if (shown != nullptr && place_of(shown, state->player) == link_place::window) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
  const auto* state = static_cast<const policy_state*>(data);
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(state->player_url.c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

void on_notification_clicked(WebKitNotification*, gpointer data) {
  const auto* state = static_cast<const policy_state*>(data);
  if (state->window != nullptr) gtk_window_present(state->window);
}

// WebKit shows the notification itself; a click on it raises the window.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  g_signal_connect(notification, "clicked", G_CALLBACK(on_notification_clicked), data);
  return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  static_cast<policy_state*>(data)->window = nullptr;
}

// A download is saved in the user's download folder under the server's
// name made safe and unique; WebKit is told never to overwrite, so a file
// that takes the name meanwhile fails the download rather than being lost.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const std::string folder = download_folder();
  if (folder.empty()) {
    g_printerr("cannot save a download: no download folder\n");
    webkit_download_cancel(download);
    return TRUE;
  }
  const std::string path =
      unique_path(folder, safe_file_name(suggested != nullptr ? suggested : ""));
  // WebKitGTK 4.1 takes the destination as a file URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

constexpr const char* kPolicyKey = "tamsel-web-view-policy";

}  // namespace

void apply_web_view_policy(WebKitWebView* view, const char* player_url) {
  auto* state = new policy_state;
  state->player_url = player_url;
  state->player = origin_of(player_url);
  g_object_set_data(G_OBJECT(view), kPolicyKey, state);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), state);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), state);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), state);

  WebKitWebContext* context = webkit_web_view_get_context(view);
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notification_permissions), state);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), state);
}

void raise_window_on_notification_click(WebKitWebView* view, GtkWindow* window) {
  auto* state = static_cast<policy_state*>(g_object_get_data(G_OBJECT(view), kPolicyKey));
  if (state == nullptr) return;
  state->window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), state);
}

}  // namespace tamsel::webkitgtk
