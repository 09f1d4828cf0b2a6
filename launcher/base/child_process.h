// Starting a child program without waiting for it.
#pragma once

#include <string>
#include <vector>

namespace tamsel {

// Starts `argv[0]`, found through the executable search path, with the
// arguments `argv`; no shell is involved. Standard input, the working
// directory and the environment are inherited; standard output and standard
// error go to /dev/null; no other descriptor of this process is passed on.
// The child's signal mask is empty and its signal dispositions are the
// defaults, so it gets the terminal's Ctrl-C like this process; it stays in
// this process's group. It is reaped in the background, never waited for.
// Returns false with `*err` filled when the program could not be started.
bool spawn_program(const std::vector<std::string>& argv, std::string* err);

}  // namespace tamsel
