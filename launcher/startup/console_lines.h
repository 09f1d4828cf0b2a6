// The launcher's console lines, the texts users and scripts read on standard
// output: each is written here once, for the program that prints it and the
// tests that read it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel::console_lines {

// The first line, printed as the server thread starts: the address the
// settings name, whatever the server binds (it binds 127.0.0.1 alone).
inline std::string starting_server(std::string_view host, uint16_t port) {
  return "Starting Tamsel Core server on http://" + std::string(host) + ":" + std::to_string(port) +
         " ...";
}

// The web-view component the native window is made with, as the
// native-window line names it.
inline constexpr char kWebViewComponent[] = "WebKitGTK";

// Printed once the native window has been made, before its page loads.
inline std::string native_window() {
  return "Opening native desktop window (" + std::string(kWebViewComponent) + ")...";
}

// Why there is no native window, when the attempt failed; the browser
// fallback follows it.
inline constexpr char kWindowFallbackNotice[] = "[Desktop Notice] Native WebKit window fallback: ";
inline std::string window_fallback_notice(std::string_view reason) {
  return kWindowFallbackNotice + std::string(reason);
}

// Printed before the system browser is started.
inline constexpr char kBrowserFallback[] = "Opening standalone app window via system browser...";

// Fallback mode's last line, after Ctrl-C. It follows an empty line, so it
// stands apart from the "^C" a terminal echoes.
inline constexpr char kShuttingDown[] = "Shutting down Tamsel.";
inline std::string shutting_down() {
  return "\n" + std::string(kShuttingDown);
}

}  // namespace tamsel::console_lines
