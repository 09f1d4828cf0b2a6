#include "toolkit.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace tamsel::webkitgtk {
namespace {

// One display variable as tried: its value, or that it is not set.
std::string tried(const char* backend, const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') {
    return std::string(backend) + " (" + variable + " is not set)";
  }
  return std::string(backend) + " (" + variable + "=" + value + " could not be opened)";
}

// Which of GTK's display backends were tried, in GTK's own order, with what
// their variables held. GDK_BACKEND narrows the choice when it is set.
std::string what_was_tried() {
  const char* only = std::getenv("GDK_BACKEND");
  const std::string allowed = only != nullptr && only[0] != '\0' ? only : "";
  auto allows = [&](const char* name) {
    return allowed.empty() || allowed.find('*') != std::string::npos ||
           allowed.find(name) != std::string::npos;
  };
  std::string text;
  if (allows("wayland")) text += tried("Wayland", "WAYLAND_DISPLAY");
  if (allows("x11")) text += (text.empty() ? "" : ", ") + tried("X11", "DISPLAY");
  if (text.empty()) text = "no backend GTK knows";
  if (!allowed.empty()) text += "; GDK_BACKEND=" + allowed;
  return text;
}

// The process's GApplication. WebKit names its MPRIS player after the
// default GApplication's id ("org.mpris.MediaPlayer2.<id>") and fills its
// DesktopEntry from it; without one the name is a hash and the entry empty.
// Non-unique: a second launch is a player of its own (with its own server
// and port), not a message to the first one that then exits. Registering
// connects to the session bus when there is one and goes on without it.
// Registered only after gtk_init_check, since GtkApplication's start-up
// calls gtk_init, which exits the process when no display opens.
GtkApplication* the_application = nullptr;

bool register_application(const char* id, std::string* err) {
  if (!g_application_id_is_valid(id)) {
    *err = std::string("'") + id + "' is not a valid application id";
    return false;
  }
  the_application = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(the_application), nullptr, &error)) {
    *err = std::string("cannot register the application: ") +
           (error != nullptr ? error->message : "no reason given");
    g_clear_error(&error);
    return false;
  }
  return true;
}

}  // namespace

bool initialise_toolkit(const tamsel_window_settings& settings, std::string* err) {
  // GTK names each X window's WM_CLASS (instance, class) after the program
  // name and the program class, and a Wayland window's app id after the
  // program name. gtk_init sets the class to the capitalised program name,
  // so ours is set once it has run.
  g_set_prgname(settings.application_id);
  g_set_application_name(settings.title);
  if (!gtk_init_check(nullptr, nullptr)) {
    *err = "cannot open a display: tried " + what_was_tried();
    return false;
  }
  gdk_set_program_class(settings.application_id);
  return register_application(settings.application_id, err);
}

GtkApplication* application() {
  return the_application;
}

}  // namespace tamsel::webkitgtk
