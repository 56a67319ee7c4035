#!/usr/bin/env bash
# Benchmark of the kelvane server against lighttpd running a Regina REXX CGI script
# that gives the same answer. Prints a table, the ratios and the memory figures.
# It installs nothing: it only checks for its tools. See bench/README.md.
#
# Environment: KELVANE_BIN (default build-bench/kelvane), BENCH_DURATION (seconds per
# point, default 5), BENCH_WORK (parent of the temporary working dir, default /dev/shm).

set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${KELVANE_BIN:-$ROOT/build-bench/kelvane}
DUR=${BENCH_DURATION:-5}
CLIENT_COUNTS=(1 32 256)

# ---------------------------------------------------------------- tools
missing=()
for t in wrk lighttpd regina taskset g++ ss; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
if ((${#missing[@]})); then
  declare -A pkg=([wrk]=wrk [lighttpd]=lighttpd [regina]=regina-rexx [taskset]=util-linux
                  [g++]=g++ [ss]=iproute2)
  line="apt-get install -y"
  for t in "${missing[@]}"; do line+=" ${pkg[$t]}"; done
  echo "Missing tools: ${missing[*]}"
  echo "Install them with: $line"
  exit 1
fi
if [[ ! -x $BIN ]]; then
  echo "No server binary at $BIN; build it with:"
  echo "  cmake -S $ROOT -B $ROOT/build-bench -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF && cmake --build $ROOT/build-bench -j4"
  exit 1
fi

# ---------------------------------------------------------------- work dir, clean-up
parent=${BENCH_WORK:-/dev/shm}
[[ -d $parent && -w $parent ]] || parent=/tmp
WORK=$(mktemp -d "$parent/kvbench.XXXXXX")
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
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# ---------------------------------------------------------------- cores
NCPU=$(nproc)
if ((NCPU >= 4)); then
  last=$((NCPU - 1)); ((last > 5)) && last=5
  SRV=(taskset -c 0,1)
  CLI=(taskset -c "2-$last")
  echo "Cores: $NCPU; servers pinned to 0,1, clients to 2-$last"
else
  SRV=()
  CLI=()
  echo "Cores: $NCPU (fewer than 4): servers and clients run UNPINNED, figures are rough"
fi

# Connections held at once need descriptors on both sides.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null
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

KV_PID=0 KV_PORT=0 KV_DIR=""
# start_kelvane PROTOCOL FILTER-TEXT (a few tries, in case another program takes the port)
start_kelvane() {
  local try
  for try in 1 2 3 4 5; do
    KV_PORT=$(free_port) || { echo "no free port"; exit 1; }
    KV_DIR=$WORK/kv-$KV_PORT
    mkdir -p "$KV_DIR"
    printf '%s\n' "$2" >"$KV_DIR/KvFilter.$KV_PORT"
    # A settings store of its own, so that settings saved by other runs do not apply.
    mkdir -p "$KV_DIR/config"
    (cd "$KV_DIR" && XDG_CONFIG_HOME=$KV_DIR/config exec "${SRV[@]}" "$BIN" "$1" port "$KV_PORT") \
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

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
audit_count() { grep -c " $2 " "$1" 2>/dev/null || true; }

declare -A RPS P50 P99 ERR
ORDER=()

# run_lg LABEL MODE PORT CLIENTS
run_lg() {
  local out
  out=$(timeout $((DUR + 30)) "${CLI[@]}" "$LG" --mode "$2" --port "$3" --clients "$4" \
        --duration "$DUR" --timeout-ms 5000 | grep '^RESULT')
  local key="$1 c=$4"
  ORDER+=("$key")
  RPS[$key]=$(sed -n 's/.* rps=\([^ ]*\).*/\1/p' <<<"$out")
  P50[$key]=$(sed -n 's/.* p50_ms=\([^ ]*\).*/\1/p' <<<"$out")
  P99[$key]=$(sed -n 's/.* p99_ms=\([^ ]*\).*/\1/p' <<<"$out")
  ERR[$key]=$(sed -n 's/.* errors=\([^ ]*\) error_kinds=\([^ ]*\).*/\1 \2/p' <<<"$out")
  local conns
  conns=$(sed -n 's/.* connections=\([0-9]*\).*/\1/p' <<<"$out")
  printf '  %-28s %10s req/s  p50 %9s ms  p99 %9s ms  errors %s  (connections %s)\n' "$key" \
    "${RPS[$key]:-?}" "${P50[$key]:-?}" "${P99[$key]:-?}" "${ERR[$key]:-?}" "${conns:-?}"
}

to_ms() {  # wrk latency text (e.g. 512.00us, 1.20ms, 2.01s) to ms
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /m$/) n *= 60000;
    else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# run_wrk LABEL URL CLIENTS
run_wrk() {
  local t=2 out
  (($3 < 2)) && t=1  # wrk needs at least one connection per thread
  out=$(timeout $((DUR + 30)) "${CLI[@]}" wrk -t"$t" -c"$3" -d"${DUR}s" --latency "$2" 2>&1)
  local key="$1 c=$3"
  ORDER+=("$key")
  RPS[$key]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  P50[$key]=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  P99[$key]=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  local sock non2xx
  sock=$(grep -o 'Socket errors:.*' <<<"$out" | sed 's/Socket errors: //; s/ //g')
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  ERR[$key]="${sock:-0}${non2xx:+ non2xx:$non2xx}"
  printf '  %-28s %10s req/s  p50 %9s ms  p99 %9s ms  errors %s\n' "$key" \
    "${RPS[$key]:-?}" "${P50[$key]:-?}" "${P99[$key]:-?}" "${ERR[$key]:-?}"
}

# One line of the server's audit: how often the client limit was reached.
audit_note() {
  local f=$KV_DIR/kvaudit.$KV_PORT
  echo "  audit: $(audit_count "$f" A) accepted (A), $(audit_count "$f" C) completed (C)," \
       "$(audit_count "$f" L) limit records (L), $(audit_count "$f" E) errors (E)"
}

START=$(date +%s)
echo "Server: $BIN ($(date -r "$BIN" '+%F %T'))"
echo "Source: $(git -C "$ROOT" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"

STRING_FILTER="return 'STRING Hello, world'"

# ---------------------------------------------------------------- kelvane HTTP
echo
echo "== kelvane HTTP, filter: $STRING_FILTER (connection per request)"
start_kelvane http "$STRING_FILTER"
for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane http STRING" conn "$KV_PORT" "$c"; done
audit_note
stop_pid "$KV_PID"

echo
echo "== kelvane HTTP/1.1 keep-alive with wrk, filter: return 'NODATA'"
echo "   (NODATA: an empty answer with Content-Length: 0; a STRING answer has no length"
echo "    and closes the connection, so wrk would measure reconnects)"
start_kelvane http "return 'NODATA'"
for c in "${CLIENT_COUNTS[@]}"; do run_wrk "kelvane wrk NODATA" "http://127.0.0.1:$KV_PORT/" "$c"; done
audit_note
echo "   (A = connections, C = answers: wrk opens a new connection for each answer whose"
echo "    status line says HTTP/1.0 without 'Connection: keep-alive')"
stop_pid "$KV_PID"

echo
echo "== kelvane HTTP/1.1 keep-alive with loadgen keep (one connection per client, NODATA)"
start_kelvane http "return 'NODATA'"
for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane keep NODATA" keep "$KV_PORT" "$c"; done
audit_note
echo "   (loadgen reconnects when the server ends a kept connection; 'connections' counts them)"
stop_pid "$KV_PID"

# ---------------------------------------------------------------- kelvane Gopher
echo
echo "== kelvane Gopher, filter: $STRING_FILTER (selector line \"x\", connection per request)"
start_kelvane gopher "$STRING_FILTER"
for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane gopher STRING" gopher "$KV_PORT" "$c"; done
audit_note
stop_pid "$KV_PID"

# ---------------------------------------------------------------- lighttpd + Regina CGI
echo
echo "== lighttpd $(lighttpd -v 2>&1 | awk '{print $1; exit}') + Regina CGI (the same HTML page)"
LH_DIR=$WORK/lighttpd
mkdir -p "$LH_DIR/www"
cat >"$LH_DIR/www/hello.rexx" <<'EOF'
#!/usr/bin/regina
/* The page kelvane's STRING answer gives, as a CGI answer. */
crlf = '0d0a'x
page = '<!doctype html public "-//IETF//DTD HTML 2.0//EN">'crlf ||,
       '<html><head><title>Server response</title></head>'crlf ||,
       '<body><h2>Server response</h2><hr><p><pre>'crlf ||,
       'Hello, world'crlf ||,
       '</pre><hr></body></html>'crlf
call charout , 'Content-Type: text/html'crlf || crlf || page
exit 0
EOF
chmod +x "$LH_DIR/www/hello.rexx"
LH_PORT=$(free_port)
cat >"$LH_DIR/lighttpd.conf" <<EOF
server.document-root = "$LH_DIR/www"
server.bind = "127.0.0.1"
server.port = $LH_PORT
server.modules = ("mod_cgi")
server.errorlog = "$LH_DIR/error.log"
server.max-fds = 8192
server.max-connections = 4096
cgi.assign = (".rexx" => "")
EOF
(exec "${SRV[@]}" lighttpd -D -f "$LH_DIR/lighttpd.conf") >"$LH_DIR/console.txt" 2>&1 &
LH_PID=$!
PIDS+=("$LH_PID")
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$LH_PORT") 2>/dev/null && break
  sleep 0.1
done
sample=$("$LG" --mode conn --port "$LH_PORT" --clients 1 --requests 1 --path /hello.rexx | grep -c 'errors=0 ')
if [[ $sample != 1 ]]; then
  echo "lighttpd CGI does not answer:"; cat "$LH_DIR/console.txt" "$LH_DIR/error.log" 2>/dev/null
  exit 1
fi
run_cgi() {  # run_lg against the CGI URL
  local out key="cgi lighttpd+regina c=$1"
  out=$(timeout $((DUR + 30)) "${CLI[@]}" "$LG" --mode conn --port "$LH_PORT" --clients "$1" \
        --duration "$DUR" --timeout-ms 5000 --path /hello.rexx | grep '^RESULT')
  ORDER+=("$key")
  RPS[$key]=$(sed -n 's/.* rps=\([^ ]*\).*/\1/p' <<<"$out")
  P50[$key]=$(sed -n 's/.* p50_ms=\([^ ]*\).*/\1/p' <<<"$out")
  P99[$key]=$(sed -n 's/.* p99_ms=\([^ ]*\).*/\1/p' <<<"$out")
  ERR[$key]=$(sed -n 's/.* errors=\([^ ]*\) error_kinds=\([^ ]*\).*/\1 \2/p' <<<"$out")
  printf '  %-28s %10s req/s  p50 %9s ms  p99 %9s ms  errors %s\n' "$key" \
    "${RPS[$key]:-?}" "${P50[$key]:-?}" "${P99[$key]:-?}" "${ERR[$key]:-?}"
}
for c in "${CLIENT_COUNTS[@]}"; do run_cgi "$c"; done
echo "   (wrk keep-alive against the CGI page; lighttpd sends it chunked and keeps the connection)"
for c in "${CLIENT_COUNTS[@]}"; do run_wrk "cgi wrk page" "http://127.0.0.1:$LH_PORT/hello.rexx" "$c"; done
stop_pid "$LH_PID"

# ---------------------------------------------------------------- table and ratios
echo
echo "== Results (${DUR}s per point)"
printf '%-30s %12s %10s %10s  %s\n' "case" "req/s" "p50 ms" "p99 ms" "errors"
for k in "${ORDER[@]}"; do
  printf '%-30s %12s %10s %10s  %s\n' "$k" "${RPS[$k]:-?}" "${P50[$k]:-?}" "${P99[$k]:-?}" "${ERR[$k]:-?}"
done

ratio() { awk -v a="${RPS[$1]:-0}" -v b="${RPS[$2]:-0}" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "n/a" }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { if (r == "n/a") print "n/a"; else if (r + 0 >= t) print "meets"; else print "BELOW" }'; }
echo
echo "== Ratios kelvane / CGI (req/s)"
for c in "${CLIENT_COUNTS[@]}"; do
  r=$(ratio "kelvane http STRING c=$c" "cgi lighttpd+regina c=$c")
  g=$(ratio "kelvane gopher STRING c=$c" "cgi lighttpd+regina c=$c")
  w=$(ratio "kelvane wrk NODATA c=$c" "cgi wrk page c=$c")
  extra=""
  if ((c == 32)); then
    extra="   target >= 30x: STRING $(verdict "$r" 30), Gopher $(verdict "$g" 30)"
  fi
  printf '  c=%-4s STRING %6sx   Gopher %6sx   wrk (NODATA vs CGI page) %6sx%s\n' "$c" "$r" "$g" "$w" "$extra"
done

# ---------------------------------------------------------------- memory
echo
echo "== Memory: kelvane RSS over many connections (STRING filter, 8 clients, below LIMITCLIENTS)"
start_kelvane http "$STRING_FILTER"
rss0=$(rss_kb "$KV_PID")
timeout 120 "${CLI[@]}" "$LG" --mode conn --port "$KV_PORT" --clients 8 --requests 1000 --duration 60 | grep -v '^RESULT'
sleep 1
rss1=$(rss_kb "$KV_PID")
timeout 120 "${CLI[@]}" "$LG" --mode conn --port "$KV_PORT" --clients 8 --requests 19000 --duration 60 | grep -v '^RESULT'
sleep 1
rss2=$(rss_kb "$KV_PID")
# A further 20000 tell steady growth (a leak) from a one-time rise (allocator arenas).
timeout 120 "${CLI[@]}" "$LG" --mode conn --port "$KV_PORT" --clients 8 --requests 20000 --duration 60 | grep -v '^RESULT'
sleep 1
rss3=$(rss_kb "$KV_PID")
growth=$((rss2 - rss1))
echo "  RSS at start ${rss0} kB; after 1000 connections ${rss1} kB; after 20000 connections ${rss2} kB;" \
     "after 40000 connections ${rss3} kB"
if ((growth <= 2048)); then
  echo "  growth from 1000 to 20000 connections: ${growth} kB (target within 2 MiB: meets)"
else
  echo "  growth from 1000 to 20000 connections: ${growth} kB (target within 2 MiB: BELOW)"
fi
audit_note
stop_pid "$KV_PID"

echo
# idle_test DRAIN-SECONDS CONNECTS-PER-SECOND (0: all at once): 1000 connections against
# the server in KV_*, held idle, then one request on each
idle_test() {
  local rss_before out f est_srv listenq res failed unans answ
  rss_before=$(rss_kb "$KV_PID")
  out=$WORK/idle-$KV_PORT.txt
  f=$KV_DIR/kvaudit.$KV_PORT
  "${CLI[@]}" "$LG" --mode idle --port "$KV_PORT" --clients 1000 --connect-wait 10 --hold 5 \
    --drain "$1" --connect-rate "$2" >"$out" 2>&1 &
  LG_PID=$!
  PIDS+=("$LG_PID")
  for _ in $(seq 1 150); do grep -q IDLE-CONNECTED "$out" && break; sleep 0.1; done
  sleep 2  # inside the hold phase
  est_srv=$(ss -Htn state established "( sport = :$KV_PORT )" 2>/dev/null | wc -l)
  listenq=$(ss -Hltn "( sport = :$KV_PORT )" 2>/dev/null | awk '{print $2; exit}')
  echo "  while held: $(grep IDLE-CONNECTED "$out")"
  echo "  while held: server: $(audit_count "$f" A) accepted (A records), ${est_srv} established" \
       "sockets on its port, listen queue ${listenq:-?} (backlog 5), threads $(threads_of "$KV_PID")," \
       "RSS ${rss_before} -> $(rss_kb "$KV_PID") kB, L records $(audit_count "$f" L)"
  for _ in $(seq 1 $((($1 + 20) * 10))); do kill -0 "$LG_PID" 2>/dev/null || break; sleep 0.1; done
  stop_pid "$LG_PID"
  grep -E '^IDLE-(HELD|DRAIN)' "$out" | sed 's/^/  /'
  res=$(grep '^RESULT' "$out")
  failed=$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$res")
  unans=$(sed -n 's/.* unanswered=\([0-9]*\).*/\1/p' <<<"$res")
  answ=$(sed -n 's/.* answered=\([0-9]*\).*/\1/p' <<<"$res")
  sleep 2
  echo "  after release: $(audit_count "$f" A) accepted, $(audit_count "$f" C) completed," \
       "$(audit_count "$f" L) limit records, $(audit_count "$f" E) errors; RSS $(rss_kb "$KV_PID") kB," \
       "threads $(threads_of "$KV_PID")"
  if [[ ${failed:-x} == 0 && ${unans:-x} == 0 ]]; then
    echo "  result: all ${answ} answered, none failed"
  else
    echo "  result: answered ${answ:-?}, failed ${failed:-?}, unanswered ${unans:-?} within ${1}s"
  fi
}

echo "== 1000 idle connections held at once, default LIMITCLIENTS 20, all connects at once"
echo "   needs LIMITCLIENTS 1000: the server accepts 20 and the rest wait in the backlog or in SYN retries"
start_kelvane http "$STRING_FILTER"
idle_test 20 0
stop_pid "$KV_PID"

SET_FILTER="'SET LIMITCLIENTS 1000'
return 'STRING Hello, world'"
for rate in 0 200; do
  echo
  if ((rate == 0)); then
    echo "== 1000 idle connections, LIMITCLIENTS 1000 (filter: 'SET LIMITCLIENTS 1000'), all connects at once"
    echo "   (a burst beyond the listen backlog of 5 overflows it: the kernel answers with SYN cookies"
    echo "    and the client holds connections that the server has not accepted)"
  else
    echo "== 1000 idle connections, LIMITCLIENTS 1000 (filter: 'SET LIMITCLIENTS 1000'), $rate connects/s"
  fi
  start_kelvane http "$SET_FILTER"
  "$LG" --mode conn --port "$KV_PORT" --clients 1 --requests 1 --duration 5 | grep -v '^RESULT' |
    sed 's/^/  first request (runs the SET): /'
  idle_test 20 "$rate"
  stop_pid "$KV_PID"
done

echo
echo "Total time: $(($(date +%s) - START)) s"
