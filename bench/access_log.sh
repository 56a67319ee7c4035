#!/usr/bin/env bash
# What the access log costs an answer: the same kept-connection load (loadgen keep,
# a filter that answers with a short VAR of known length) against a server without and with
# ACCESSLOG, on the checkout's disk and on tmpfs; the rows give requests a second and
# the server's CPU time per answer (user + system, from /proc), and the log's size.
#   bench/access_log.sh            (BENCH_DURATION seconds a point, default 5)
set -uo pipefail
BENCH_TOOLS="taskset g++ ss"
source "$(dirname "$0")/lib.sh"
declare -A RPS P50 P99 ERR BYTES SECS
ORDER=()

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

point() {  # point LABEL PARENT CLIENTS [ACCESSLOG words]
  local label=$1 parent=$2 clients=$3
  shift 3
  KV_PARENT=$parent KV_SETTINGS=$KEEP_SETTINGS KV_ARGS="$*" start_kelvane http "answer = 'ok'; 'VAR TYPE text/plain NAME answer'"
  local before after key="$label c=$clients" hz
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks "$KV_PID")
  run_lg "$label" keep "$KV_PORT" "$clients"
  after=$(cpu_ticks "$KV_PID")
  local answers
  answers=$(awk -v r="${RPS[$key]:-0}" -v s="${SECS[$key]:-0}" 'BEGIN { printf "%d", r * s }')
  awk -v t=$((after - before)) -v hz="$hz" -v n="$answers" \
    'BEGIN { if (n > 0) printf "    server CPU %.2f us per answer (%d answers)\n", t * 1e6 / hz / n, n }'
  stop_pid "$KV_PID"
  if [[ -f $KV_DIR/access.log ]]; then
    echo "    access log: $(wc -l <"$KV_DIR/access.log") lines, $(stat -c %s "$KV_DIR/access.log") bytes"
  fi
}

for clients in 1 8; do
  echo "== disk ($WORK_FS), $clients clients"
  point "no access log" "$WORK" "$clients"
  point "ACCESSLOG" "$WORK" "$clients" ACCESSLOG access.log
  if [[ -n $TMPFS_WORK ]]; then
    echo "== tmpfs, $clients clients"
    point "no access log (tmpfs)" "$TMPFS_WORK" "$clients"
    point "ACCESSLOG (tmpfs)" "$TMPFS_WORK" "$clients" ACCESSLOG access.log
  fi
done
