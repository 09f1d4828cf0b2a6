#!/usr/bin/env bash
# The Albums page's covers painted, with thumbnails and without: the bundled
# player in the real window (Xvfb) on a generated library of ALBUMS albums
# (default 300, ten tracks each), each with a cover.jpg of SIDE x SIDE pixels
# (default 3000: about 4 MB, as camera-sized art is), RUNS starts of each
# kind (default 5). The same build is run with two interfaces:
#   - thumbnails: the interface as it is (the grid asks for 256 or 512 px);
#   - full covers: a copy whose cover() asks for the cover itself, as the
#     grid did before thumbnails.
# Both copies open on the Albums page (a line put before the page's script
# sets the location's hash), and are timed from the launcher's start to the
# first cover painted and to all the covers in view painted, with the cover
# cache emptied and kept; then the web process's memory with the grid shown.
#
#   bench/cover_grid_bench.sh                 (ALBUMS=300 SIDE=3000 RUNS=5)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES
# shellcheck source=bench/music_library.sh
. bench/music_library.sh

albums=${ALBUMS:-300}
side=${SIDE:-3000}
runs=${RUNS:-5}

cmake -S . -B build-bench-window -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_TESTS=ON \
  -DTAMSEL_BUILD_WINDOW=ON -DTAMSEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench-window --target player_bench cover_grid_bench >/dev/null
tool=build-bench-window/bench/cover_grid_bench

work=$(mktemp -d /tmp/tamsel-cover-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "== generating $albums albums with ${side}x${side} covers =="
make_music_library build-bench-window/bench/player_bench "$work" $((albums * 10)) "flac"
"$tool" make-cover "$work/cover.jpg" "$side"
echo "cover.jpg: $(du -h "$work/cover.jpg" | cut -f1)"
# One file, linked into every album folder: each album's cover is its own
# path and URL all the same.
for album in "$work"/music/*/*/; do ln "$work/cover.jpg" "$album/cover.jpg"; done

for variant in thumbnails full; do
  cp -r build-bench-window/server/web "$work/web-$variant"
  sed -i 's|<head>|<head><script>location.hash = "#/albums";</script>|' \
    "$work/web-$variant/index.html"
done
sed -i 's|const thumbnails = sizes$|const thumbnails = false|' "$work/web-full/dom.js"
if ! grep -q 'const thumbnails = false' "$work/web-full/dom.js"; then
  echo "cover_grid_bench.sh: dom.js's cover() has changed; update the full covers copy" >&2
  exit 1
fi

echo "== the Albums page's covers painted =="
dbus-run-session -- "$tool" "$work/music" "$runs" \
  "thumbnails=$work/web-thumbnails" "full covers=$work/web-full"
