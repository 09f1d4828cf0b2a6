/*
 * Builds each console line, newline included, as one string and hands it to stdout or stderr in a
 * single fwrite.
 */
#include "startup/console.h"

#include <cstdio>
#include <string>

namespace tamsel {

void console_init() {
  // stdout then flushes at each newline; BUFSIZ only sizes the buffer the library allocates.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void console_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void error_line(std::string_view text) {
  std::string line = "tamsel: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_message(tamsel_log_level level, std::string_view message) {
  if (level >= TAMSEL_LOG_WARNING) error_line(message);
}

}  // namespace tamsel
