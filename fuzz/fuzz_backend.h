// A backend for the HTTP fuzzer, linked in rather than loaded: see
// fuzz_backend.cpp for its routes.
#pragma once

#include "tamsel/app.h"

namespace tamsel::fuzz {

extern const tamsel_app fuzz_app;

}  // namespace tamsel::fuzz
