# Shared part of the benchmark scripts (bench/run.sh, bench/files.sh, bench/soak.sh):
# tool check, temporary working dirs (on the checkout's disk, and on tmpfs) and clean-up,
# core pinning, loadgen build, free ports, starting and stopping servers, and running
# loadgen and wrk points. Sourced, not run.
#
# Before sourcing, set BENCH_TOOLS (the tools the script needs, space separated).
# Environment: KELVANE_BIN, BENCH_DURATION, BENCH_WORK, BENCH_TMPFS (see bench/README.md).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${KELVANE_BIN:-$ROOT/build-bench/kelvane}
DUR=${BENCH_DURATION:-5}

# ---------------------------------------------------------------- tools
missing=()
for t in ${BENCH_TOOLS:-taskset g++ ss}; do
  command -v "$t" >/dev/null 2>&1 || [[ -x /usr/sbin/$t ]] || missing+=("$t")
done
# Server modules (BENCH_MODULES): shared objects looked for where Debian puts them.
for m in ${BENCH_MODULES:-}; do
  compgen -G "/usr/lib/nginx/modules/$m.so" >/dev/null || compgen -G "/usr/lib/lighttpd/$m.so" >/dev/null ||
    missing+=("$m")
done
if ((${#missing[@]})); then
  declare -A pkg=([wrk]=wrk [lighttpd]=lighttpd [regina]=regina-rexx [taskset]=util-linux
                  [g++]=g++ [ss]=iproute2 [nginx]=nginx-light [gophernicus]=gophernicus
                  [socat]=socat [findmnt]=util-linux [ab]=apache2-utils [h2o]=h2o
                  [ngx_http_lua_module]=libnginx-mod-http-lua [mod_magnet]=lighttpd-modules-lua
                  [perf]=linux-perf)
  line="apt-get install -y"
  for t in "${missing[@]}"; do line+=" ${pkg[$t]:-$t}"; done
  echo "Missing tools: ${missing[*]}"
  echo "Install them with: $line"
  exit 1
fi
if [[ ! -x $BIN ]]; then
  echo "No server binary at $BIN; build it with:"
  echo "  cmake -S $ROOT -B $ROOT/build-bench -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF && cmake --build $ROOT/build-bench -j4"
  exit 1
fi

# ---------------------------------------------------------------- work dirs, clean-up
# The servers' working directories go on the disk of the checkout, where a user runs
# the server: the audit file is written through to storage, and that costs what it
# costs there. A second directory on tmpfs gives the same rows without the disk.
fs_of() {  # the file system type of a directory, and its device
  local t
  t=$(findmnt -no FSTYPE,SOURCE -T "$1" 2>/dev/null | awk 'NR == 1 { print $1 " (" $2 ")" }')
  [[ -n $t ]] || t=$(stat -f -c %T "$1" 2>/dev/null)
  echo "${t:-unknown}"
}
parent=${BENCH_WORK:-}
if [[ -z $parent ]]; then
  parent=$ROOT/build-bench
  [[ -d $parent && -w $parent ]] || parent=$ROOT
fi
[[ -d $parent && -w $parent ]] || { echo "BENCH_WORK $parent is not a writable directory"; exit 1; }
WORK=$(mktemp -d "$parent/kvbench.XXXXXX")
# Servers run as other users (nginx workers) must reach the files.
chmod 755 "$WORK"
WORK_FS=$(fs_of "$WORK")
TMPFS_WORK=""
tmpfs_parent=${BENCH_TMPFS-/dev/shm}
if [[ -n $tmpfs_parent && -d $tmpfs_parent && -w $tmpfs_parent &&
      $(fs_of "$tmpfs_parent") == tmpfs* ]]; then
  TMPFS_WORK=$(mktemp -d "$tmpfs_parent/kvbench.XXXXXX")
  chmod 755 "$TMPFS_WORK"
fi
echo "Working directory: $WORK on $WORK_FS"
if [[ -n $TMPFS_WORK ]]; then
  echo "Working directory of the tmpfs rows: $TMPFS_WORK on $(fs_of "$TMPFS_WORK")"
else
  echo "No tmpfs directory (BENCH_TMPFS=${tmpfs_parent:-}): the tmpfs rows are left out"
fi
PIDS=()  # every background process this script started

CLEANED=0
cleanup() {
  ((CLEANED)) && return
  CLEANED=1
  local p
  for p in "${PIDS[@]}"; do
    if kill -0 "$p" 2>/dev/null; then kill -INT "$p" 2>/dev/null; fi
  done
  for _ in $(seq 1 50); do
    local alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.2
  done
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$WORK"
  [[ -n $TMPFS_WORK ]] && rm -rf "$TMPFS_WORK"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# ---------------------------------------------------------------- cores
NCPU=$(nproc)
if ((NCPU >= 4)); then
  # The load generators get up to eight cores (BENCH_CLIENT_CORES to choose), so that a
  # connection-per-request row measures the server, not wrk or ab: on four cores the
  # close rows had the clients near full.
  last=$((NCPU - 1)); ((last > 9)) && last=9
  CLI_CORES=${BENCH_CLIENT_CORES:-2-$last}
  SRV=(taskset -c 0,1)
  CLI=(taskset -c "$CLI_CORES")
  echo "Cores: $NCPU; servers pinned to 0,1, clients to $CLI_CORES"
else
  SRV=()
  CLI=()
  CLI_CORES=""
  echo "Cores: $NCPU (fewer than 4): servers and clients run UNPINNED, figures are rough"
fi
# The machine may be shared: the load average tells whether the figures can be trusted.
echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# Connections held at once need descriptors on both sides (ten thousand in the idle10k
# phase). Only root may raise the hard limit; the servers raise their own soft limit.
ulimit -n 65536 2>/dev/null || ulimit -HSn 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null
echo "Open-file limit: $(ulimit -n)"

# ---------------------------------------------------------------- loadgen
LG=$WORK/loadgen
if ! g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$LG" "$ROOT/bench/loadgen.cc"; then
  echo "loadgen did not build"; exit 1
fi

# ---------------------------------------------------------------- helpers
# A port below the ephemeral range, so that no client socket of an earlier point
# (many sit in TIME_WAIT after thousands of connections) holds it.
free_port() {
  local p low
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  ((low > 12000)) || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null &&
       ! ss -Htan "( sport = :$p )" 2>/dev/null | grep -q .; then
      echo "$p"; return 0
    fi
  done
  return 1
}

# The saved settings string that start_kelvane writes into the server's own store when
# KV_SETTINGS is set: LIMITCLIENTS 1000 (word 4), FASTFILE on (word 11, sixth flag),
# LIMITTIMEWAIT 30 (word 18). PORT is replaced by the server's port.
KEEP_SETTINGS="KelvaneW 3.00 PORT 1000 75 0 1011111110 1200 60 600 1110110 5 10 50 5 100 333 30"

KV_PID=0 KV_PORT=0 KV_DIR=""
# start_kelvane PROTOCOL FILTER-TEXT (a few tries, in case another program takes the port).
# With KV_SETTINGS set, the server starts with that settings string (see KEEP_SETTINGS).
# Its working directory goes into KV_PARENT (default WORK, on disk; TMPFS_WORK for the
# tmpfs rows); KV_COPY names files or directories copied into it first.
start_kelvane() {
  local try
  for try in 1 2 3 4 5; do
    KV_PORT=$(free_port) || { echo "no free port"; exit 1; }
    KV_DIR=${KV_PARENT:-$WORK}/kv-$KV_PORT
    mkdir -p "$KV_DIR"
    [[ -n ${KV_COPY:-} ]] && cp -r $KV_COPY "$KV_DIR/"
    printf '%s\n' "$2" >"$KV_DIR/KvFilter.$KV_PORT"
    # A settings store of its own, so that settings saved by other runs do not apply.
    local store=$KV_DIR/config/Quorvan/Kelvane/$KV_PORT
    mkdir -p "$store"
    # No line end: the last word of the string would not read as a number.
    [[ -n ${KV_SETTINGS:-} ]] && printf '%s' "${KV_SETTINGS//PORT/$KV_PORT}" >"$store/Settings"
    # KV_ARGS: more command-line words (ACCESSLOG file, say), split at blanks.
    # shellcheck disable=SC2086
    (cd "$KV_DIR" && XDG_CONFIG_HOME=$KV_DIR/config exec "${SRV[@]}" "$BIN" "$1" port "$KV_PORT" ${KV_ARGS:-}) \
      >"$KV_DIR/console.txt" 2>&1 &
    KV_PID=$!
    PIDS+=("$KV_PID")
    for _ in $(seq 1 100); do
      grep -q "Waiting for clients" "$KV_DIR/console.txt" 2>/dev/null && return 0
      kill -0 "$KV_PID" 2>/dev/null || break
      grep -q "Could not Bind" "$KV_DIR/console.txt" 2>/dev/null && break
      sleep 0.1
    done
    stop_pid "$KV_PID"
    echo "  (start on port $KV_PORT failed: $(head -c 200 "$KV_DIR/console.txt"); try $try)"
  done
  echo "kelvane did not start"; exit 1
}

stop_pid() {  # SIGINT, then up to 10 s, then SIGKILL
  local p=$1
  kill -INT "$p" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
}

wait_port() {  # wait_port PORT: up to 5 s until something accepts on it
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
audit_count() { grep -c " $2 " "$1" 2>/dev/null || true; }

declare -A RPS P50 P99 ERR BYTES SECS
ORDER=()

# run_lg LABEL MODE PORT CLIENTS [more loadgen options]. Also prints the bytes per
# answer (header and body), which tells a short or wrong answer.
run_lg() {
  local label=$1 mode=$2 port=$3 clients=$4 out
  shift 4
  out=$(timeout $((DUR + 30)) "${CLI[@]}" "$LG" --mode "$mode" --port "$port" --clients "$clients" \
        --duration "$DUR" --timeout-ms 5000 "$@" | grep '^RESULT')
  local key="$label c=$clients"
  ORDER+=("$key")
  RPS[$key]=$(sed -n 's/.* rps=\([^ ]*\).*/\1/p' <<<"$out")
  P50[$key]=$(sed -n 's/.* p50_ms=\([^ ]*\).*/\1/p' <<<"$out")
  P99[$key]=$(sed -n 's/.* p99_ms=\([^ ]*\).*/\1/p' <<<"$out")
  ERR[$key]=$(sed -n 's/.* errors=\([^ ]*\) error_kinds=\([^ ]*\).*/\1 \2/p' <<<"$out")
  BYTES[$key]=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$out")
  SECS[$key]=$(sed -n 's/.* seconds=\([^ ]*\).*/\1/p' <<<"$out")
  local conns ok bytes per=?
  conns=$(sed -n 's/.* connections=\([0-9]*\).*/\1/p' <<<"$out")
  ok=$(sed -n 's/.* ok=\([0-9]*\).*/\1/p' <<<"$out")
  bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$out")
  ((${ok:-0} > 0)) && per=$((bytes / ok))
  printf '  %-30s %10s req/s  p50 %8s ms  p99 %8s ms  errors %s  (connections %s, %s B/answer)\n' \
    "$key" "${RPS[$key]:-?}" "${P50[$key]:-?}" "${P99[$key]:-?}" "${ERR[$key]:-?}" "${conns:-?}" "$per"
}

to_ms() {  # wrk latency text (e.g. 512.00us, 1.20ms, 2.01s) to ms
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /m$/) n *= 60000;
    else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# run_wrk LABEL URL CLIENTS [more wrk options, e.g. -H 'Connection: keep-alive']
run_wrk() {
  local label=$1 url=$2 clients=$3 t=2 out
  shift 3
  ((clients < 2)) && t=1  # wrk needs at least one connection per thread
  out=$(timeout $((DUR + 30)) "${CLI[@]}" wrk -t"$t" -c"$clients" -d"${DUR}s" --latency "$@" "$url" 2>&1)
  local key="$label c=$clients"
  ORDER+=("$key")
  RPS[$key]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  P50[$key]=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  P99[$key]=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  local sock non2xx
  sock=$(grep -o 'Socket errors:.*' <<<"$out" | sed 's/Socket errors: //; s/ //g')
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  ERR[$key]="${sock:-0}${non2xx:+ non2xx:$non2xx}"
  printf '  %-30s %10s req/s  p50 %8s ms  p99 %8s ms  errors %s\n' "$key" \
    "${RPS[$key]:-?}" "${P50[$key]:-?}" "${P99[$key]:-?}" "${ERR[$key]:-?}"
}

# One line of the server's audit: how often the client limit was reached.
audit_note() {
  local f=$KV_DIR/kvaudit.$KV_PORT
  echo "  audit: $(audit_count "$f" A) accepted (A), $(audit_count "$f" C) completed (C)," \
       "$(audit_count "$f" L) limit records (L), $(audit_count "$f" E) errors (E)"
}

print_table() {  # the figures of every point so far
  printf '%-32s %12s %10s %10s  %s\n' "case" "req/s" "p50 ms" "p99 ms" "errors"
  local k
  for k in "${ORDER[@]}"; do
    printf '%-32s %12s %10s %10s  %s\n' "$k" "${RPS[$k]:-?}" "${P50[$k]:-?}" "${P99[$k]:-?}" "${ERR[$k]:-?}"
  done
}

ratio() {  # n/a when either point was not run
  awk -v a="${RPS[$1]:-}" -v b="${RPS[$2]:-}" 'BEGIN { if (a != "" && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'
}
with_x() { [[ $1 == n/a ]] && echo n/a || echo "${1}x"; }  # a ratio as shown
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { if (r == "n/a") print "n/a"; else if (r + 0 >= t) print "meets"; else print "BELOW" }'; }

make_page() {  # make_page SIZE FILE: an HTML page of exactly SIZE bytes
  {
    printf '<html><head><title>Test page</title></head><body>\n'
    for i in $(seq 1 $(($1 / 40 + 2))); do printf '<p>Line %05d of the test page, filler.</p>\n' "$i"; done
  } | head -c "$1" >"$2"
  chmod 644 "$2"
}

NGINX=$(command -v nginx || echo /usr/sbin/nginx)
NG_PID=0 NG_DIR=""
# start_nginx PORT SERVER-BLOCKS [MAIN-LINES]: nginx in the foreground from a generated
# config in $WORK/nginx: 2 workers, sendfile, keep-alive 30 s, the access log off unless
# a server block turns it on; error log and pid file in the same directory; MAIN-LINES
# (load_module, say) at the top. Waits for PORT.
start_nginx() {
  NG_DIR=$WORK/nginx
  mkdir -p "$NG_DIR/tmp"
  cat >"$NG_DIR/nginx.conf" <<NGEOF
${3:-}
daemon off;
worker_processes 2;
worker_rlimit_nofile 65536;
pid $NG_DIR/nginx.pid;
error_log $NG_DIR/e.log;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 30;
  keepalive_requests 1000000;
  default_type text/html;
  client_body_temp_path $NG_DIR/tmp/body;
  proxy_temp_path $NG_DIR/tmp/proxy;
  fastcgi_temp_path $NG_DIR/tmp/fastcgi;
  uwsgi_temp_path $NG_DIR/tmp/uwsgi;
  scgi_temp_path $NG_DIR/tmp/scgi;
$2
}
NGEOF
  (exec "${SRV[@]}" "$NGINX" -p "$NG_DIR" -c "$NG_DIR/nginx.conf" -e "$NG_DIR/e.log") \
    >"$NG_DIR/console.txt" 2>&1 &
  NG_PID=$!
  PIDS+=("$NG_PID")
  if ! wait_port "$1"; then
    echo "nginx did not start:"; cat "$NG_DIR/console.txt" "$NG_DIR/e.log" 2>/dev/null
    exit 1
  fi
}
