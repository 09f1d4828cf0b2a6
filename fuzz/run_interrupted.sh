#!/usr/bin/env bash
# Runs a fuzzer over its seed inputs (no mutation) while signals keep
# interrupting it: run_interrupted.sh FUZZER SEEDS LOG. SIGALRM is libFuzzer's
# own timer signal (its handler only checks for a slow input), sent here every
# 10 ms once the fuzzer handles it, so that any system call of the target that
# takes EINTR for a failure shows. Fails when the fuzzer does.
set -euo pipefail
fuzzer=$1 seeds=$2 log=$3
"$fuzzer" -runs=40 "$seeds"/* >/dev/null 2>"$log" &
pid=$!
# Until libFuzzer has installed its handler, SIGALRM would end the process.
catches_alarm() {
  local mask
  mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((0x$mask >> 13) & 1))
}
for _ in $(seq 1000); do
  catches_alarm && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.01
done
while catches_alarm && kill -ALRM "$pid" 2>/dev/null; do sleep 0.01; done
status=0
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 30 "$log"
  echo "$(basename "$fuzzer"): failed under signals with status $status (see $log)"
fi
exit "$status"
