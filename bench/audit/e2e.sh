#!/usr/bin/env bash
# The server end to end with its audit file on the disk of the checkout and on
# a RAM disk: 32 clients, connection per request, filter "return 'STRING Hello'",
# LIMITCLIENTS 1000, 5 s per point. Each binary given is measured in turn
# (to compare two builds in one run).
#   bench/audit/e2e.sh [BIN...]      (default build-bench/kelvane)
# BENCH_DURATION (5), BENCH_CLIENTS (32), BENCH_ROUNDS (1) change the points.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$top/build-bench/kelvane")
duration=${BENCH_DURATION:-5}
clients=${BENCH_CLIENTS:-32}
rounds=${BENCH_ROUNDS:-1}

work=$(mktemp -d)
disk=$(mktemp -d "$top/.audit-e2e-XXXXXX")
shm=$(mktemp -d /dev/shm/kelvane-audit-e2e-XXXXXX)
pid=0
cleanup() {
  [ "$pid" -gt 0 ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work" "$disk" "$shm"
}
trap cleanup EXIT
g++ -std=c++20 -O2 -pthread -o "$work/loadgen" "$top/bench/loadgen.cc"

srv=() cli=()
if (($(nproc) >= 6)); then srv=(taskset -c 0,1); cli=(taskset -c 2-5); fi
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg); server ${srv[*]:-unpinned}, clients ${cli[*]:-unpinned}"

port=$((20000 + RANDOM % 10000))
point() {  # BIN DIR
  local bin=$1 dir=$2/run-$port
  mkdir -p "$dir/config/Quorvan/Kelvane"
  echo "return 'STRING Hello'" >"$dir/KvFilter.$port"
  # Saved settings: LIMITCLIENTS 1000, everything else at its default.
  printf '%s' "KelvaneW 3.00 $port 1000 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0" \
    >"$dir/config/Quorvan/Kelvane/Settings"
  (cd "$dir" && XDG_CONFIG_HOME=$dir/config HOME=$dir exec "${srv[@]}" "$bin" http port "$port") \
    >"$dir/console.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do grep -q "Waiting for clients" "$dir/console.txt" && break; sleep 0.1; done
  local out
  out=$("${cli[@]}" "$work/loadgen" --mode conn --port "$port" --clients "$clients" \
    --duration "$duration" | grep '^RESULT')
  kill -INT "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=0
  local rps errors
  rps=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$out")
  errors=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$out")
  printf '%-6s %10s req/s  errors %-6s %s\n' "$(df -T "$2" | awk 'NR==2 {print $2}')" "$rps" \
    "$errors" "$bin"
  rm -rf "$dir"
  port=$((port + 1))
}
for _ in $(seq 1 "$rounds"); do
  for bin in "${bins[@]}"; do
    point "$bin" "$disk"
    point "$bin" "$shm"
  done
done
