#!/usr/bin/env bash
# The player backend's library figures:
#   - the first scan of a generated library of FILES files (default 10000 of
#     FLAC, Vorbis and MP3, a thousand albums; warm cache), from the process
#     start, with its CPU time and the process's peak memory, side by side
#     with MPD's database update of the same folder (bench/mpd_scan.py, MPD
#     on a unix socket of its own, with a configuration of its own),
#     SCANS rounds (default 3) interleaved, and the medians of both;
#   - a rescan of the same library unchanged (median of 5), both;
#   - the first scan with a cold cache, where the machine lets us drop it;
#   - GET /api/tracks pages and searches with TRACKS tracks in the index
#     (default 100000, written straight into it): p50 and p99 latency, over a
#     keep-alive loopback connection through the launcher's HTTP server.
#
#   bench/player_bench.sh            (FILES=10000 SCANS=3 TRACKS=100000 ROUNDS=200)
#   CPUS=0,1 bench/player_bench.sh   both scans on those CPUs alone (taskset), as
#                                    on a two-core machine
#
# The library is bench/music_library.sh's: copies of short tones, each
# tagged with TagLib, ten per album. The scans run at the priorities the
# two programs give them (ours: nice 10; MPD's update thread: SCHED_IDLE),
# so on a busy machine both wait for the CPU: compare the CPU times too.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck source=bench/music_library.sh
. bench/music_library.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $BENCH_PACKAGES

files=${FILES:-10000}
scans=${SCANS:-3}
tracks=${TRACKS:-100000}
rounds=${ROUNDS:-200}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_BUILD_WINDOW=OFF -DTAMSEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target player_bench >/dev/null
tool=build-bench/bench/player_bench

work=$(mktemp -d /tmp/tamsel-player-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "== generating $files files =="
make_music_library "$tool" "$work" "$files" "mp3 flac ogg"

echo "== first scan and unchanged rescan, warm cache, against MPD ($scans rounds${CPUS:+, on CPUs $CPUS}) =="
cat "$work"/music/*/*/* >/dev/null  # warm
for round in $(seq "$scans"); do
  echo "-- round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  "${pin[@]}" "$tool" scan "$work/music" "$work/index-$round" | tee -a "$work/player.txt"
  "${pin[@]}" python3 bench/mpd_scan.py "$work/music" "$work/mpd-$round" | tee -a "$work/mpd.txt"
done
# The median of the figure after `key` on the lines holding `pattern`.
median() {
  grep -- "$2" "$1" | sed -E "s/.*$3 ([0-9.]+).*/\1/" | sort -n |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
ours=$(median "$work/player.txt" "from process start" "start:")
theirs=$(median "$work/mpd.txt" "from process start" "in")
echo "medians: first scan ours ${ours} s (CPU $(median "$work/player.txt" "from process start" "CPU") s)," \
  "MPD's ${theirs} s (CPU $(median "$work/mpd.txt" "from process start" "CPU") s):" \
  "MPD's time over ours $(awk -v a="$theirs" -v b="$ours" 'BEGIN {printf "%.2f", a / b}')"
echo "medians: unchanged rescan ours $(median "$work/player.txt" "rescan unchanged" "median") ms," \
  "MPD's $(median "$work/mpd.txt" "rescan unchanged" "median") ms;" \
  "peak memory ours $(median "$work/player.txt" "VmHWM" "VmHWM") KiB," \
  "MPD's $(median "$work/mpd.txt" "VmHWM" "VmHWM") KiB"

echo "== scan, cold cache =="
sync
if { echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null; then
  "$tool" scan "$work/music" "$work/index-cold"
else
  echo "skipped: cannot drop the page cache here (needs root outside a container)"
fi

echo "== API with $tracks tracks in the index =="
"$tool" serve "$work/index-big" "$tracks" "$rounds"
