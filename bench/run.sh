#!/usr/bin/env bash
# Benchmark of the kelvane server against lighttpd running a Regina REXX CGI script
# that gives the same answer. Prints a table, the ratios and the memory figures.
# It installs nothing: it only checks for its tools. See bench/README.md.
#
# Environment: KELVANE_BIN (default build-bench/kelvane), BENCH_DURATION (seconds per
# point, default 5), BENCH_WORK (parent of the temporary working dir, default /dev/shm).

set -u
BENCH_TOOLS="wrk lighttpd regina taskset g++ ss"
source "$(dirname "$0")/lib.sh"
CLIENT_COUNTS=(1 32 256)

# Phases to run: the arguments (e.g. "run.sh wrk cgi"), else all of them. "files" runs
# bench/files.sh (file serving against nginx).
ALL_PHASES="string wrk keep gopher cgi memory idle files"
# The throughput phases run with LIMITCLIENTS 1000 (the default 20 would make
# 32 and 256 clients wait at the client limit); everything else at its default.
CLIENTS_1000="KelvaneW 3.00 PORT 1000 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0"
PHASES=" ${*:-$ALL_PHASES} "
for ph in $PHASES; do
  [[ " $ALL_PHASES " == *" $ph "* ]] || { echo "unknown phase: $ph (phases: $ALL_PHASES)"; exit 2; }
done
want() { [[ $PHASES == *" $1 "* ]]; }

START=$(date +%s)
echo "Server: $BIN ($(date -r "$BIN" '+%F %T'))"
echo "Source: $(git -C "$ROOT" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"

STRING_FILTER="return 'STRING Hello, world'"
# The HTML page of the STRING answer above, as a file (for FILE answers) and as a CGI answer.
PAGE_FILE=$WORK/page.html
printf '%s\r\n' '<!doctype html public "-//IETF//DTD HTML 2.0//EN">' \
  '<html><head><title>Server response</title></head>' \
  '<body><h2>Server response</h2><hr><p><pre>' 'Hello, world' '</pre><hr></body></html>' >"$PAGE_FILE"

# ---------------------------------------------------------------- kelvane HTTP
if want string; then
echo
echo "== kelvane HTTP, filter: $STRING_FILTER (connection per request)"
KV_SETTINGS=$CLIENTS_1000 start_kelvane http "$STRING_FILTER"
for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane http STRING" conn "$KV_PORT" "$c"; done
audit_note
stop_pid "$KV_PID"
fi

if want wrk; then
echo
echo "== kelvane with wrk (HTTP/1.1, no Connection header), filter: return 'NODATA'"
echo "   (NODATA: an empty answer with Content-Length: 0; a STRING answer has no length"
echo "    and closes the connection, so wrk would measure reconnects)"
KV_SETTINGS=$CLIENTS_1000 start_kelvane http "return 'NODATA'"
for c in "${CLIENT_COUNTS[@]}"; do run_wrk "kelvane wrk NODATA" "http://127.0.0.1:$KV_PORT/" "$c"; done
audit_note
echo "   (A = connections, C = answers: wrk opens a new connection for each answer whose"
echo "    status line says HTTP/1.0 without 'Connection: keep-alive')"
stop_pid "$KV_PID"

# Kept connections: the server keeps an HTTP/1.0-style connection when the request says
# "Connection: keep-alive", LIMITTIMEWAIT is above 0 and the answer has a length. The
# settings store gives it LIMITTIMEWAIT 30 (and LIMITCLIENTS 1000, so 256 clients fit).
KA=(-H 'Connection: keep-alive')
wrk_keep_phase() {  # wrk_keep_phase LABEL SETTINGS FILTER CLIENT-COUNT...
  local label=$1 filter=$3
  KV_SETTINGS=$2 start_kelvane http "$filter"
  shift 3
  local c
  for c in "$@"; do run_wrk "$label" "http://127.0.0.1:$KV_PORT/" "$c" "${KA[@]}"; done
  audit_note
  # wrk opens its connections once per point; a reconnect per answer shows as many more.
  local a n=0 f=$KV_DIR/kvaudit.$KV_PORT
  for c in "$@"; do n=$((n + c)); done
  a=$(audit_count "$f" A)
  if ((a < n)); then
    echo "   (connections: $a A records for $n wrk connections: kept, but some were never accepted:" \
         "with the listen backlog of 5 they wait in the kernel)"
  elif ((a <= 2 * n)); then
    echo "   (connections: $a A records for $n wrk connections: the connections were kept)"
  else
    echo "   (connections: $a A records for $n wrk connections: NOT kept, about one per answer)"
  fi
  stop_pid "$KV_PID"
}

echo
echo "== kelvane with wrk keep-alive (-H 'Connection: keep-alive', LIMITTIMEWAIT 30), filter: return 'NODATA'"
echo "   (measures the filter run and an empty answer with Content-Length: 0 on kept connections)"
wrk_keep_phase "kelvane wrk ka NODATA" "$KEEP_SETTINGS" "return 'NODATA'" "${CLIENT_COUNTS[@]}"

echo
echo "== kelvane with wrk keep-alive, filter: return 'FILE TYPE text/html NAME page.html', FASTFILE off"
echo "   (the STRING page, $(wc -c <"$PAGE_FILE") bytes, as a file with Content-Length; the filter runs for every request)"
wrk_keep_phase "kelvane wrk ka FILE page" "${KEEP_SETTINGS/1110110/1110100}" \
  "return 'FILE TYPE text/html NAME $PAGE_FILE'" "${CLIENT_COUNTS[@]}"

echo
echo "== the same with FASTFILE on: from the second request on, the file cache answers without the filter"
wrk_keep_phase "kelvane wrk ka FILE cached" "$KEEP_SETTINGS" \
  "return 'FILE TYPE text/html NAME $PAGE_FILE'" 32
fi

if want keep; then
echo
echo "== kelvane HTTP/1.1 keep-alive with loadgen keep (one connection per client, NODATA)"
KV_SETTINGS=$CLIENTS_1000 start_kelvane http "return 'NODATA'"
for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane keep NODATA" keep "$KV_PORT" "$c"; done
audit_note
echo "   (loadgen reconnects when the server ends a kept connection; 'connections' counts them)"
stop_pid "$KV_PID"
fi

# ---------------------------------------------------------------- kelvane Gopher
if want gopher; then
echo
echo "== kelvane Gopher, filter: $STRING_FILTER (selector line \"x\", connection per request)"
KV_SETTINGS=$CLIENTS_1000 start_kelvane gopher "$STRING_FILTER"
for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane gopher STRING" gopher "$KV_PORT" "$c"; done
audit_note
stop_pid "$KV_PID"
fi

# ---------------------------------------------------------------- lighttpd + Regina CGI
if want cgi; then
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
for c in "${CLIENT_COUNTS[@]}"; do run_lg "cgi lighttpd+regina" conn "$LH_PORT" "$c" --path /hello.rexx; done
echo "   (wrk keep-alive against the CGI page; lighttpd sends it chunked and keeps the connection)"
for c in "${CLIENT_COUNTS[@]}"; do run_wrk "cgi wrk page" "http://127.0.0.1:$LH_PORT/hello.rexx" "$c"; done
stop_pid "$LH_PID"
fi

# ---------------------------------------------------------------- table and ratios
if ((${#ORDER[@]})); then
echo
echo "== Results (${DUR}s per point)"
print_table

if want cgi; then
echo
echo "== Ratios kelvane / CGI (req/s)"
for c in "${CLIENT_COUNTS[@]}"; do
  r=$(ratio "kelvane http STRING c=$c" "cgi lighttpd+regina c=$c")
  g=$(ratio "kelvane gopher STRING c=$c" "cgi lighttpd+regina c=$c")
  w=$(ratio "kelvane wrk NODATA c=$c" "cgi wrk page c=$c")
  kf=$(ratio "kelvane wrk ka FILE page c=$c" "cgi wrk page c=$c")
  extra=""
  if ((c == 32)); then
    extra="   target >= 30x: STRING $(verdict "$r" 30), Gopher $(verdict "$g" 30)"
  fi
  printf '  c=%-4s STRING %7sx   Gopher %7sx   wrk (NODATA vs CGI page) %7sx   wrk kept (FILE page vs CGI page) %7sx%s\n' \
    "$c" "$r" "$g" "$w" "$kf" "$extra"
done
fi
fi

# ---------------------------------------------------------------- memory
if want memory; then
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
fi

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

if want idle; then
echo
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
fi

# ---------------------------------------------------------------- file serving against nginx
if want files; then
  echo
  bash "$ROOT/bench/files.sh"
fi

echo
echo "Total time: $(($(date +%s) - START)) s"
