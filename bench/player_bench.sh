#!/usr/bin/env bash
# The player backend's library figures:
#   - the first scan of a generated library of FILES files (default 10000;
#     warm cache, and cold too where the machine lets us drop caches):
#     files/s and the process's memory after the scan;
#   - a rescan of the same library unchanged (median of 5);
#   - GET /api/tracks pages and searches with TRACKS tracks in the index
#     (default 100000, written straight into it): p50 and p99 latency, over a
#     keep-alive loopback connection through the launcher's HTTP server.
#
#   bench/player_bench.sh            (FILES=10000 TRACKS=100000 ROUNDS=200)
#
# The library is bench/music_library.sh's: copies of five short tones, each
# tagged with TagLib, ten per album.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck source=bench/music_library.sh
. bench/music_library.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES gstreamer1.0-tools gstreamer1.0-plugins-base \
  gstreamer1.0-plugins-good gstreamer1.0-libav

files=${FILES:-10000}
tracks=${TRACKS:-100000}
rounds=${ROUNDS:-200}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_BUILD_WINDOW=OFF -DTAMSEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target player_bench >/dev/null
tool=build-bench/bench/player_bench

work=$(mktemp -d /tmp/tamsel-player-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "== generating $files files =="
make_music_library "$tool" "$work" "$files"

echo "== scan, warm cache =="
"$tool" scan "$work/music" "$work/index-warm"

echo "== scan, cold cache =="
sync
if { echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null; then
  "$tool" scan "$work/music" "$work/index-cold"
else
  echo "skipped: cannot drop the page cache here (needs root outside a container)"
fi

echo "== API with $tracks tracks in the index =="
"$tool" serve "$work/index-big" "$tracks" "$rounds"
