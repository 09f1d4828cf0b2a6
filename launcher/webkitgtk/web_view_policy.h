// What the player's web view does beyond showing the page, so the window
// never loses the player: links and new windows that leave the player's
// origin go to the desktop, notifications are the player's alone, and
// downloads land in the user's download folder.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tamsel::webkitgtk {

// Connects the rules to `view` (and its web context, which must be the
// view's own) for the player served at `player_url`, its origin. Call once,
// before the first load: WebKit asks for the notification permissions as it
// starts the view's web process.
void apply_web_view_policy(WebKitWebView* view, const char* player_url);

// The window raised when the user clicks one of the player's notifications,
// once the window holding `view` exists; `view` has the rules applied.
void raise_window_on_notification_click(WebKitWebView* view, GtkWindow* window);

}  // namespace tamsel::webkitgtk
