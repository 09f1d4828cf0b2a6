#!/usr/bin/env bash
# Start-up time and memory of the native window, on an Xvfb display of its
# own:
#   - time from starting the launcher to the page loaded in the window (the
#     test backend's page asks for /loaded from its load event), over RUNS
#     runs, median and range; this includes the launcher's fixed 1.2 s settle
#     delay before the window attempt;
#   - peak memory (VmHWM), resident memory (VmRSS) and PSS of the launcher and of
#     WebKit's processes with the sample backend's page loaded.
# Needs a build with the tests (for the test backend):
#   cmake -S . -B build -G Ninja -DTAMSEL_BUILD_TESTS=ON && ninja -C build
# Usage: bench/window_startup.sh [build-dir] [runs]
# Needs Xvfb and python3 (for a free port).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
for f in "$build/launcher/tamsel" "$build/launcher/tamsel-webkitgtk.so" \
  "$build/tests/backends/test_backend.so" "$build/server/main.so"; do
  [ -f "$f" ] || { echo "missing $f: build with -DTAMSEL_BUILD_TESTS=ON first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "needs Xvfb (Debian package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=""
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An X server on a display number it picks itself.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
unset WAYLAND_DISPLAY GDK_BACKEND

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# An install root: the launcher, the window module and a backend.
make_root() {
  local root=$1 backend=$2
  mkdir -p "$root/launcher" "$root/server" "$root/home/data" "$root/home/cache" "$root/home/config"
  cp "$build/launcher/tamsel" "$build/launcher/tamsel-webkitgtk.so" "$root/launcher/"
  cp "$backend" "$root/server/main.so"
  printf 'SERVER_HOST = "127.0.0.1"\nSERVER_PORT = %s\n' "$(free_port)" > "$root/server/config.toml"
}

start_launcher() {
  local root=$1
  HOME="$root/home" XDG_DATA_HOME="$root/home/data" XDG_CACHE_HOME="$root/home/cache" \
    XDG_CONFIG_HOME="$root/home/config" "$root/launcher/tamsel" > "$root/stdout" 2>&1 &
  launcher_pid=$!
}

stop_launcher() {
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

echo "== start to page loaded ($runs runs, $DISPLAY) =="
times=()
for run in $(seq "$runs"); do
  root="$work/time-$run"
  make_root "$root" "$build/tests/backends/test_backend.so"
  start=$(now_ms)
  start_launcher "$root"
  loaded=""
  while [ $(( $(now_ms) - start )) -lt 30000 ]; do
    if grep -qx "GET /loaded" "$root/server/requests.log" 2>/dev/null; then loaded=$(now_ms); break; fi
    sleep 0.005
  done
  stop_launcher
  [ -n "$loaded" ] || { echo "run $run: the page did not load in 30 s" >&2; cat "$root/stdout" >&2; exit 1; }
  times+=($(( loaded - start )))
  echo "run $run: $(( loaded - start )) ms"
done
mapfile -t sorted < <(printf '%s\n' "${times[@]}" | sort -n)
median=${sorted[$(( ${#sorted[@]} / 2 ))]}
echo "median: $median ms (min ${sorted[0]}, max ${sorted[-1]}); after the 1.2 s settle delay: $(( median - 1200 )) ms"

median_of() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }

echo "== window attempt without a display: start to the notice line ($runs runs) =="
times=()
for run in $(seq "$runs"); do
  root="$work/nodisplay-$run"
  make_root "$root" "$build/tests/backends/test_backend.so"
  start=$(now_ms)
  DISPLAY="" PATH=/nonexistent start_launcher "$root"
  noticed=""
  while [ $(( $(now_ms) - start )) -lt 10000 ]; do
    if grep -q "Desktop Notice" "$root/stdout" 2>/dev/null; then noticed=$(now_ms); break; fi
    sleep 0.002
  done
  stop_launcher
  [ -n "$noticed" ] || { echo "run $run: no notice line in 10 s" >&2; exit 1; }
  times+=($(( noticed - start )))
done
median=$(median_of "${times[@]}")
echo "median: $median ms; after the 1.2 s settle delay: $(( median - 1200 )) ms"

echo "== memory with the sample page loaded =="
root="$work/memory"
make_root "$root" "$build/server/main.so"
start_launcher "$root"
for _ in $(seq 300); do grep -q "Opening native desktop window" "$root/stdout" 2>/dev/null && break; sleep 0.05; done
sleep 3  # the page loads and paints well within this
kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
# PSS shares each shared page among the processes mapping it, so the three
# add up without counting the libraries they share several times.
pss() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }
report() {
  printf '%-16s pid %-7s VmHWM %7s KiB   VmRSS %7s KiB   Pss %7s KiB\n' "$1" "$2" \
    "$(kib "$2" VmHWM)" "$(kib "$2" VmRSS)" "$(pss "$2")"
}
report launcher "$launcher_pid"
total_hwm=$(kib "$launcher_pid" VmHWM)
for pid in $(ps -o pid= --ppid "$launcher_pid"); do
  name=$(cat "/proc/$pid/comm")
  case $name in WebKit*) report "$name" "$pid"; total_hwm=$(( total_hwm + $(kib "$pid" VmHWM) )) ;; esac
done
echo "sum of peaks: $total_hwm KiB"
stop_launcher
