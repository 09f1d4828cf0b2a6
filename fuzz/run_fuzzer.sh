#!/usr/bin/env bash
# Runs one fuzzer for a fixed time: run_fuzzer.sh FUZZER SEEDS WORK SECONDS.
# New inputs go to WORK (the committed SEEDS stay as they are); a crash, leak
# or sanitizer report fails the run and leaves its input in WORK. Prints the
# number of executions.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work"
log=$work.log
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work" "$seeds" >"$log" 2>&1 || status=$?
grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "$(basename "$fuzzer"): failed with status $status (see $log)"
fi
exit "$status"
