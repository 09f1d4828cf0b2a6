// Console lines: every message of the launcher is one whole line, written
// with a single call so that lines of the two threads never interleave.
#pragma once

#include <string_view>

#include "tamsel/app.h"

namespace tamsel {

// Makes standard output line-buffered, so each console line reaches a pipe
// or the journal as soon as it is written.
void console_init();

// One line on standard output.
void console_line(std::string_view text);

// One line on standard error, "tamsel: " and the text.
void error_line(std::string_view text);

// Writes `message` to standard error when `level` is at or above the
// launcher's log threshold, warning.
void log_message(tamsel_log_level level, std::string_view message);

}  // namespace tamsel
