#!/usr/bin/env bash
# What the bundled player costs while it plays, in the real window (an Xvfb
# display of its own) through a PulseAudio null sink of its own, beside
# gst-launch-1.0 playbin on the same file to the same sink, and how soon a
# Next is heard and shown; first, how each format's joins come out of the
# engine (bench/playback_bench.cpp says what each step does):
#
#   bench/playback_bench.sh                  CPU_SECONDS=60 MINUTES=10 TRIALS=30
#   MINUTES=60 bench/playback_bench.sh       memory after an hour of playing
#   BUILD_DIR=build bench/playback_bench.sh  an existing build (configured
#                                            again with the benchmarks on)
#
# It runs for about MINUTES + 2 minutes. The figures depend on what else the
# machine does: the script prints the load average before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES $BENCH_PACKAGES

cpu_seconds=${CPU_SECONDS:-60}
minutes=${MINUTES:-10}
trials=${TRIALS:-30}
build=${BUILD_DIR:-build-bench-playback}

if [ -z "${BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_TESTS=ON \
    -DTAMSEL_BUILD_WINDOW=ON -DTAMSEL_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -DTAMSEL_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target playback_bench >/dev/null

work=$(mktemp -d /tmp/tamsel-playback-bench-XXXXXX)
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A PulseAudio server of its own, with one null sink (the sound card of a
# machine with none) and its socket in the work folder; the player, playbin
# and parec reach it through PULSE_SERVER.
mkdir -p "$work/pulse" "$work/pulse-home"
export SINK=tamsel_bench
HOME="$work/pulse-home" XDG_RUNTIME_DIR="$work/pulse" pulseaudio -n --daemonize=no \
  --exit-idle-time=-1 --disallow-exit --log-target=stderr --log-level=error \
  --load="module-null-sink sink_name=$SINK rate=44100" \
  --load="module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
  2>"$work/pulse.log" &
pulse_pid=$!
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null || { cat "$work/pulse.log"; exit 1; }

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores =="
echo "== gapless: each format's album through the engine into a WAV file =="
"$build/bench/playback_bench" gapless "$work/gapless"
# A session bus of its own, as a desktop session has one (the player's MPRIS
# service is on it).
dbus-run-session -- "$build/bench/playback_bench" "$work" "$cpu_seconds" "$minutes" "$trials"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg) =="
