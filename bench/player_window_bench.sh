#!/usr/bin/env bash
# From the launcher's start to the first page of the library painted in the
# window: the bundled player on a generated library of FILES files (default
# 10000), on an Xvfb display of its own, RUNS starts of each kind (default
# 5):
#   - first start, with an empty index: the rows appear once the scan has
#     indexed its first files;
#   - later start, with the library indexed: the usual start.
# Each start is timed to the web view's process up, the window mapped, the
# page's first paint and the songs list's first rows painted; the times
# include the launcher's fixed 1.2 s settle delay before the window opens.
# Then the peak and proportional memory of the launcher and of WebKit's
# processes with the library shown.
#
#   bench/player_window_bench.sh                      (FILES=10000 RUNS=5)
#   STARTS=later bench/player_window_bench.sh         the later starts alone
#   bench/player_window_bench.sh BUILD_DIR...         these builds compared,
#       start by start in turn (a build dir as CMake leaves it: launcher/,
#       server/main.so and server/web/; a copy of those four will do)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES
# shellcheck source=bench/music_library.sh
. bench/music_library.sh

files=${FILES:-10000}
runs=${RUNS:-5}

cmake -S . -B build-bench-window -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_TESTS=ON \
  -DTAMSEL_BUILD_WINDOW=ON -DTAMSEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench-window --target player_bench player_window_bench >/dev/null

work=$(mktemp -d /tmp/tamsel-window-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "== generating $files files =="
make_music_library build-bench-window/bench/player_bench "$work" "$files"

echo "== start to the first rows painted =="
# A session bus of its own, as a desktop session has one: without it GLib
# starts one per start (X11 autolaunch), and the player's media session
# stays off the user's own bus.
dbus-run-session -- build-bench-window/bench/player_window_bench "$work/music" "$runs" "$@"
