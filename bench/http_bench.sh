#!/usr/bin/env bash
# The launcher's HTTP server against nginx and Node's http module, with wrk, on
# loopback: a 2 KiB response at 1, 8 and 64 connections, and a 64 KiB Range
# read of a 5 MiB file. Prints requests/s, p50 and p99 latency (medians over
# interleaved rounds), each server's peak memory, and the ratios to nginx.
# Then a fresh GET while 1000 idle connections are open (bench/idle_get.py):
# the median and worst time of 20 GETs, each on a new connection.
#
#   bench/http_bench.sh            (BENCH_ROUNDS=3 BENCH_SECONDS=5 by default)
#   BENCH_BASELINE=DIR bench/http_bench.sh
#   BENCH_SCENARIOS="range c=8" BENCH_IDLE_GET=0 bench/http_bench.sh   (a part only)
#
# BENCH_BASELINE names another checkout of this repository (an older commit,
# e.g. from `git worktree add`): its launcher is built there and runs beside
# the others as "baseline", in the same interleaved rounds, so that a change
# is measured against what it changes on the same machine at the same time.
#
# All three serve the same bytes from 127.0.0.1 on ports the system picks.
# The launcher is a Release build running without a display (it falls back to
# the browser, and its PATH holds none), serving bench/bench_backend.cpp: the
# 2 KiB body from memory, the file through set_body_fd. nginx runs as many
# worker processes as the machine has cores, with access_log off and
# sendfile on. wrk runs on the same machine and shares its cores.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES wrk nginx-light nodejs

rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-5}
cores=$(nproc)

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_BUILD_WINDOW=OFF -DTAMSEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench >/dev/null
baseline=${BENCH_BASELINE:-}
if [ -n "$baseline" ]; then
  cmake -S "$baseline" -B "$baseline/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTAMSEL_BUILD_TESTS=OFF -DTAMSEL_BUILD_WINDOW=OFF -DTAMSEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$baseline/build-bench" >/dev/null
fi

work=$(mktemp -d /tmp/tamsel-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers drop root and must still read the files
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}

# The bytes: 2 KiB of a fixed pattern (the bench backend makes the same) and
# 5 MiB of random data.
mkdir -p "$work/www" "$work/root/launcher" "$work/root/server" "$work/nobrowser" "$work/nginx"
node -e 'let s = ""; for (let i = 0; i < 2048; i++) s += String.fromCharCode(97 + i % 26);
  process.stdout.write(s);' >"$work/www/small"
head -c $((5 << 20)) /dev/urandom >"$work/www/big"

# A launcher (built in $1) in an install root of its own ($2), on port $3.
start_launcher() {
  local build=$1 root=$2 port=$3
  mkdir -p "$root/launcher" "$root/server"
  cp "$build/launcher/tamsel" "$root/launcher/"
  cp "$build/bench/bench_backend.so" "$root/server/main.so"
  cp "$work/www/big" "$root/server/big.bin"
  printf 'SERVER_HOST = "127.0.0.1"\nSERVER_PORT = %s\n' "$port" >"$root/server/config.toml"
  env -i PATH="$work/nobrowser" HOME="$work" "$root/launcher/tamsel" >"$root/launcher.log" 2>&1 &
}
launcher_port=$(free_port)
start_launcher build-bench "$work/root" "$launcher_port"
launcher_pid=$!
pids+=("$launcher_pid")
servers=(launcher nginx node)
declare -A port=([launcher]=$launcher_port)
if [ -n "$baseline" ]; then
  port[baseline]=$(free_port)
  start_launcher "$baseline/build-bench" "$work/baseline" "${port[baseline]}"
  baseline_pid=$!
  pids+=("$baseline_pid")
  servers+=(baseline)
fi

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type text/plain;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
pids+=("$nginx_pid")

node_port=$(free_port)
cat >"$work/server.js" <<'EOF'
// The same two resources with Node's http module; Range by hand.
const http = require("http");
const fs = require("fs");
const [port, dir] = process.argv.slice(2);
const small = fs.readFileSync(dir + "/small");
const bigPath = dir + "/big";
const bigSize = fs.statSync(bigPath).size;
http.createServer((req, res) => {
  if (req.url === "/small") {
    res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": small.length });
    res.end(small);
  } else if (req.url === "/big") {
    const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range || "");
    const start = m ? Number(m[1]) : 0;
    const end = m ? Math.min(Number(m[2]), bigSize - 1) : bigSize - 1;
    const headers = { "Content-Length": end - start + 1, "Accept-Ranges": "bytes" };
    if (m) headers["Content-Range"] = `bytes ${start}-${end}/${bigSize}`;
    res.writeHead(m ? 206 : 200, headers);
    fs.createReadStream(bigPath, { start, end }).pipe(res);
  } else {
    res.writeHead(404);
    res.end();
  }
}).listen(Number(port), "127.0.0.1");
EOF
node "$work/server.js" "$node_port" "$work/www" &
node_pid=$!
pids+=("$node_pid")

port[nginx]=$nginx_port
port[node]=$node_port

# Every server must answer, and with the same bytes.
range_header="Range: bytes=1048576-1114111"
for server in "${servers[@]}"; do
  base="http://127.0.0.1:${port[$server]}"
  for _ in $(seq 50); do
    curl -sf -o /dev/null --max-time 1 "$base/small" && break
    sleep 0.1
  done
  if ! cmp -s <(curl -s --max-time 5 "$base/small") "$work/www/small" ||
    ! cmp -s <(curl -s --max-time 5 -H "$range_header" "$base/big") \
      <(tail -c +1048577 "$work/www/big" | head -c 65536); then
    echo "$server does not serve the expected bytes on $base" >&2
    exit 1
  fi
done

# Process ids whose peak resident memory counts for a server.
server_pids() {
  case $1 in
    launcher) echo "$launcher_pid" ;;
    baseline) echo "$baseline_pid" ;;
    nginx) echo "$nginx_pid" $(pgrep -P "$nginx_pid") ;;
    node) echo "$node_pid" ;;
  esac
}

IFS=, read -r -a scenarios <<<"${BENCH_SCENARIOS:-small c=1,small c=8,small c=64,range c=8}"
run_wrk() {  # scenario server -> "rps p50_us p99_us errors"
  local scenario=$1 server=$2 connections threads path extra=()
  connections=${scenario#*c=}
  threads=$((connections < 2 ? 1 : 2))
  path=/small
  if [[ $scenario == range* ]]; then
    path=/big
    extra=(-H "$range_header")
  fi
  timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
    "${extra[@]}" "http://127.0.0.1:${port[$server]}$path" |
    awk '
      function us(v) {
        if (v ~ /us$/) return v + 0
        if (v ~ /ms$/) return v * 1000
        if (v ~ /s$/) return v * 1000000
        return v
      }
      /^ +50%/ { p50 = us($2) }
      /^ +99%/ { p99 = us($2) }
      /^Requests\/sec/ { rps = $2 }
      /Non-2xx|Socket errors/ { errors = 1 }
      END { printf "%.0f %.0f %.0f %d\n", rps, p50, p99, errors }'
}

declare -A results idle
for round in $(seq "$rounds"); do
  for scenario in "${scenarios[@]}"; do
    # Rotate the order each round, so no server always goes first.
    for i in "${!servers[@]}"; do
      server=${servers[$(((i + round) % ${#servers[@]}))]}
      results["$scenario|$server"]+="$(run_wrk "$scenario" "$server");"
    done
  done
  for i in "${!servers[@]}"; do
    [ "${BENCH_IDLE_GET:-1}" = 1 ] || break
    server=${servers[$(((i + round) % ${#servers[@]}))]}
    idle["$server"]+="$(python3 bench/idle_get.py "${port[$server]}" 1000 20);"
  done
  echo "round $round of $rounds done" >&2
done

median() {  # field number, list "a b c d;a b c d;..."
  tr ';' '\n' <<<"$2" | awk -v f="$1" 'NF { print $f }' | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }'; }

echo
echo "Medians of $rounds interleaved rounds of ${seconds} s; nginx with $cores workers;"
echo "wrk on the same $cores cores."
printf '%-11s %-9s %10s %9s %9s %9s %9s %s\n' scenario server "req/s" "p50 us" "p99 us" \
  "req/s/ng" "p99/ng" ""
for scenario in "${scenarios[@]}"; do
  ng_rps=$(median 1 "${results["$scenario|nginx"]}")
  ng_p99=$(median 3 "${results["$scenario|nginx"]}")
  for server in "${servers[@]}"; do
    list=${results["$scenario|$server"]}
    rps=$(median 1 "$list")
    p99=$(median 3 "$list")
    note=""
    [[ $(tr ';' '\n' <<<"$list" | awk 'NF && $4 { e = 1 } END { print e + 0 }') == 1 ]] &&
      note="(errors reported by wrk)"
    printf '%-11s %-9s %10s %9s %9s %9s %9s %s\n' "$scenario" "$server" "$rps" \
      "$(median 2 "$list")" "$p99" "$(ratio "$rps" "$ng_rps")" "$(ratio "$p99" "$ng_p99")" "$note"
  done
done

[ "${BENCH_IDLE_GET:-1}" = 1 ] && {
echo
echo "A fresh GET on a new connection while 1000 idle connections are open:"
echo "medians over the rounds of the median and the worst of 20 GETs; a GET"
echo "unanswered within 5 s counts as 5000 ms."
printf '%-9s %10s %10s %12s %12s\n' server "median ms" "worst ms" "answered" "idle open"
for server in "${servers[@]}"; do
  list=${idle["$server"]}
  printf '%-9s %10s %10s %12s %12s\n' "$server" "$(median 1 "$list")" "$(median 2 "$list")" \
    "$(median 3 "$list")/20" "$(median 4 "$list")/1000"
done
}

echo
printf '%-9s %18s %9s\n' server "peak memory MiB" "/nginx"
declare -A memory
for server in "${servers[@]}"; do
  kb=0
  for pid in $(server_pids "$server"); do
    kb=$((kb + $(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")))
  done
  memory[$server]=$kb
done
for server in "${servers[@]}"; do
  printf '%-9s %18s %9s\n' "$server" "$(awk -v k="${memory[$server]}" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(ratio "${memory[$server]}" "${memory[nginx]}")"
done
echo "(peak resident set, VmHWM, summed over a server's processes: nginx's master and workers)"
