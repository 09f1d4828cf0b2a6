/*
 * The C interface between the launcher and its window module,
 * `tamsel-webkitgtk.so`, which lies beside the launcher program.
 *
 * The module is the only code that links GTK and WebKitGTK; the launcher opens
 * it with dlopen at the window attempt, so a missing module or a missing
 * WebKitGTK is an ordinary error of that attempt and never stops start-up.
 *
 * The module exports one data symbol, `tamsel_window_module`. Its steps match
 * the window attempt: initialise and warm while the launcher's settle delay
 * runs, then create and run once it is over. The launcher prints its
 * native-window line between create and run, and reports a failure of any
 * step only after the delay. These are called on the main thread, once, in
 * that order; each returns 1 on success, or 0 with a NUL-terminated message
 * of at most `error_size` bytes written into `error`. `present` and `shown`
 * may be called from any thread at any time.
 */
#ifndef TAMSEL_WINDOW_MODULE_H
#define TAMSEL_WINDOW_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAMSEL_WINDOW_MODULE_VERSION 2u
#define TAMSEL_WINDOW_MODULE_SYMBOL "tamsel_window_module"

typedef struct tamsel_window_settings {
  uint32_t struct_size;
  const char* application_id; /* reverse-DNS id: program name, WM_CLASS, GApplication id,
                                 desktop entry, icon and MPRIS name */
  const char* title;          /* window title */
  const char* url;            /* address loaded */
  int width, height;          /* initial size */
  int min_width, min_height;  /* the window never shrinks below this */
  const char* background;     /* web view background before the first paint, "#rrggbb" */
  int debug;                  /* developer extras and inspector; 0 = off */
  /* Appended fields; a launcher that does not set them gives a shorter
   * struct_size and the module uses the default named here. */
  const char* data_folder; /* folder under the user's XDG data and cache folders
                              where WebKit keeps the player's data; NULL or short
                              struct: the application id */
} tamsel_window_settings;

typedef struct tamsel_window_module {
  uint32_t version; /* TAMSEL_WINDOW_MODULE_VERSION */
  /* Initialises the toolkit. Fails quickly, naming DISPLAY / WAYLAND_DISPLAY,
   * when no display can be opened. */
  int (*initialise)(const tamsel_window_settings* settings, char* error, size_t error_size);
  /* Creates the window around the web view that warm made and starts loading
   * `url`; does not show it yet. Fails when the web view's process has
   * ended. */
  int (*create)(const tamsel_window_settings* settings, char* error, size_t error_size);
  /* Shows the window and runs its event loop until the user closes it (1), or
   * until the loop fails, for instance because the web view's process
   * terminated (0). */
  int (*run)(char* error, size_t error_size);
  /* Since version 2; called between initialise and create. Makes the web
   * view (its web context and data) and starts its web process and WebKit's
   * network process, with no window and no page yet, then runs the
   * toolkit's main loop for `milliseconds` while they start up. Fails when
   * the web view cannot be made, or when its process ends meanwhile (then it
   * returns at once). */
  int (*warm)(const tamsel_window_settings* settings, uint32_t milliseconds, char* error,
              size_t error_size);
  /* Since version 2. Brings the window to the front (the desktop's "raise"):
   * 1 when it is shown and was asked to, else 0. Returns at once; the window
   * comes forward on the main thread. */
  int (*present)(void);
  /* Since version 2. 1 while the window is shown (from run until it closes). */
  int (*shown)(void);
} tamsel_window_module;

#ifdef __cplusplus
}
#endif

#endif /* TAMSEL_WINDOW_MODULE_H */
