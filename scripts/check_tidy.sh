#!/usr/bin/env bash
# Fails when clang-tidy, with the committed .clang-tidy, has a finding in the
# program's or the player's own sources (launcher/, server/) or in the headers
# they include from there or from include/. The tests, fuzzers and benchmarks
# are left out: GoogleTest's macros are what such checks would mostly read.
# Uses the compile commands of a configured build tree:
#   scripts/check_tidy.sh [build-dir]     (build/ by default)
# Run by scripts/test.sh after configuring build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check_tidy.sh: no $build/compile_commands.json: configure $build first" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files 'launcher/*.cpp' 'server/*.cpp')
else
  mapfile -t sources < <(find launcher server -name '*.cpp' | sort)
fi
root=$(pwd)
# Only our headers are checked; a header of another library (GoogleTest,
# toml++, GLib) is that library's business.
header_filter="^$root/(launcher|server|include)/"
# The compile commands are GCC's: flags clang does not know are not findings,
# and clang's own compiler warnings are the compiler's business, not tidy's.
# The build's -Werror must not turn clang's extra warnings into errors either.
extra=(-extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error)
# .clang-tidy makes every finding an error, so run-clang-tidy fails on one.
if ! run-clang-tidy -j "$(nproc)" -quiet -p "$build" -header-filter="$header_filter" \
  "${extra[@]}" "${sources[@]/#/$root/}" >"$build/clang-tidy.log" 2>&1; then
  # run-clang-tidy asks for colours; the log is read without them.
  sed -i 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log"
  grep -E -A3 '(warning|error): ' "$build/clang-tidy.log" >&2 || tail -20 "$build/clang-tidy.log" >&2
  echo "clang-tidy: findings above (the whole log: $build/clang-tidy.log)" >&2
  exit 1
fi
