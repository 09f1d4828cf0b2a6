#!/usr/bin/env bash
# Runs the whole test suite: first the style checks (clang-format and
# ShellCheck), then the tests once in a normal build, once with
# AddressSanitizer and UBSan, then each fuzzer for a short fixed time
# (TAMSEL_FUZZ_SECONDS, 20 by default). Every build fails on a compiler
# warning. On a fresh Debian 12 machine this first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES

echo "== style =="
bash scripts/check_style.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

echo "== tests =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_BUILD_TESTS=ON -DTAMSEL_WERROR=ON
echo "== tests under AddressSanitizer and UBSan =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=ON -DTAMSEL_WERROR=ON
echo "== fuzzing (each target ${TAMSEL_FUZZ_SECONDS:-20} s, clang with ASan and UBSan) =="
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSEL_BUILD_FUZZERS=ON -DTAMSEL_BUILD_TESTS=OFF -DTAMSEL_BUILD_WINDOW=OFF -DTAMSEL_WERROR=ON \
  -DTAMSEL_FUZZ_SECONDS="${TAMSEL_FUZZ_SECONDS:-20}" >/dev/null
cmake --build build-fuzz
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz --timeout 600)
