#!/usr/bin/env bash
# Runs the whole test suite, in the builds of CMakePresets.json: first the
# checks that need no build (clang-format and ShellCheck, ESLint over the
# interface's JavaScript, clang-tidy over our C++), then the tests once in a normal build, once with
# AddressSanitizer and UBSan, the threaded parts once with ThreadSanitizer,
# then each fuzzer for a short fixed time (TAMSEL_FUZZ_SECONDS, 20 by
# default). Every build fails on a compiler
# warning. On a fresh Debian 12 machine this first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES

# The builds share one compiler cache: a run after a small change rebuilds
# little in each tree.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

jobs=$(nproc)
configure() { cmake --preset "$@" >/dev/null; }
build_and_test() {
  cmake --build --preset "$1"
  ctest --preset "$1" -j "$jobs"
}

echo "== style =="
bash scripts/check_style.sh
echo "== the interface's JavaScript (ESLint) =="
bash scripts/check_js.sh
echo "== clang-tidy =="
configure default
bash scripts/check_tidy.sh build

echo "== tests =="
build_and_test default
echo "== tests under AddressSanitizer and UBSan =="
configure asan
build_and_test asan
# GLib, GStreamer, GTK and WebKit are not instrumented for ThreadSanitizer, so
# the test preset leaves out the window tests (a WebKit window: what TSan
# would report there it cannot see whole) and the install tests (the same
# programs as above, checked for their files, not their threads).
echo "== tests under ThreadSanitizer (labels http, launcher, player, playback) =="
configure tsan
build_and_test tsan
echo "== fuzzing (each target ${TAMSEL_FUZZ_SECONDS:-20} s, clang with ASan and UBSan) =="
configure fuzz -DTAMSEL_FUZZ_SECONDS="${TAMSEL_FUZZ_SECONDS:-20}"
build_and_test fuzz
