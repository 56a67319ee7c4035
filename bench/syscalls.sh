#!/usr/bin/env bash
# System calls and allocations per answer, counted by perf on the server process while
# wrk loads it (the scripted VAR page, 32 connections, working directory on the disk):
# the audit's writes and seeks, futex waits and wakes, sched_yield, getrusage and malloc
# per kept answer and per connection-per-request answer. With KELVANE_BIN_BEFORE, the
# same for a second build (say main's) in the same run. Needs perf with the syscalls
# tracepoints (root); malloc is counted through a uprobe on libc's malloc when perf can
# add one. See bench/README.md.
#
# Environment: as bench/run.sh; BENCH_CLIENTS (default 32).

set -u
BENCH_TOOLS="taskset g++ ss wrk perf"
source "$(dirname "$0")/lib.sh"
NC=${BENCH_CLIENTS:-32}
CALLS=(write lseek futex sched_yield getrusage recvfrom sendto accept4 close epoll_wait fdatasync)
EVENTS=$(printf 'syscalls:sys_enter_%s,' "${CALLS[@]}")
EVENTS=${EVENTS%,}
LIBC=$(ldd "$BIN" | awk '/libc\.so/ {print $3; exit}')
MALLOC_EVENT=""
if [[ -n $LIBC ]] && { perf list 2>/dev/null | grep -q 'probe_libc:malloc' ||
                       perf probe -q -x "$LIBC" --add malloc >/dev/null 2>&1; }; then
  MALLOC_EVENT=probe_libc:malloc
  EVENTS+=",$MALLOC_EVENT"
fi
VAR_FILTER="parse arg , , sel
x = '<html><body>Hello from a filter, selector' sel'</body></html>'
'VAR TYPE text/html NAME x'"
CLIENTS_1000="KelvaneW 3.00 PORT 1000 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0"
echo "Working directory on $WORK_FS; $NC connections, ${DUR}s per point"

# count_point LABEL PID URL [wrk options]: the calls of PID per answer while wrk runs.
count_point() {
  local label=$1 pid=$2 url=$3 out stat n
  shift 3
  stat=$WORK/perf.$RANDOM
  perf stat -x, -e "$EVENTS" -p "$pid" -o "$stat" -- sleep "$((DUR + 1))" &
  local perf_pid=$!
  sleep 0.5
  out=$(timeout $((DUR + 30)) "${CLI[@]}" wrk -t4 -c"$NC" -d"${DUR}s" "$@" "$url" 2>&1)
  wait "$perf_pid"
  n=$(awk '/requests in/ {print $1; exit}' <<<"$out")
  printf '  %-34s %8s answers:' "$label" "$n"
  local c v
  for c in "${CALLS[@]}"; do
    v=$(awk -F, -v e="syscalls:sys_enter_$c" '$3 == e {print $1}' "$stat")
    printf ' %s %s' "$c" "$(awk -v v="$v" -v n="$n" 'BEGIN { if (n > 0 && v != "") printf "%.3f", v / n; else print "?" }')"
  done
  if [[ -n $MALLOC_EVENT ]]; then
    v=$(awk -F, -v e="$MALLOC_EVENT" '$3 == e {print $1}' "$stat")
    printf ' malloc %s' "$(awk -v v="$v" -v n="$n" 'BEGIN { if (n > 0 && v != "") printf "%.2f", v / n; else print "?" }')"
  fi
  echo
}

build_rows() {  # build_rows NAME
  KV_SETTINGS=$CLIENTS_1000 start_kelvane http "$VAR_FILTER"
  count_point "$1 keep-alive" "$KV_PID" "http://127.0.0.1:$KV_PORT/hello"
  count_point "$1 Connection: close" "$KV_PID" "http://127.0.0.1:$KV_PORT/hello" -H 'Connection: close'
  stop_pid "$KV_PID"
}

echo "== per answer ($BIN)"
build_rows after
if [[ -n ${KELVANE_BIN_BEFORE:-} ]]; then
  echo "== per answer ($KELVANE_BIN_BEFORE)"
  BIN=$KELVANE_BIN_BEFORE build_rows before
fi
