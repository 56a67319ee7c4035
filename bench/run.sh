#!/usr/bin/env bash
# Benchmark of the kelvane server where users run it: its working directory (and audit
# file) on the checkout's disk, with the same rows on tmpfs beside them. It compares
# kelvane with lighttpd running a Regina REXX CGI script that gives the same answer,
# with gophernicus for Gopher, and with nginx (access log on and off) for files, kept
# connections and large downloads; and it looks at memory, at 1000 and at 10 000 held
# connections. Prints a table, the ratios and the targets. It installs nothing: it only
# checks for its tools. See bench/README.md.
#
# Environment: KELVANE_BIN (default build-bench/kelvane), BENCH_DURATION (seconds per
# point, default 5), BENCH_WORK (parent of the working dir, default build-bench/ of the
# checkout), BENCH_TMPFS (parent of the tmpfs working dir, default /dev/shm; empty: no
# tmpfs rows), BENCH_COMPARE_BIN, BENCH_IDLE_CONNS, BENCH_IDLE_RATE, BENCH_IDLE_RSS_CAP_MB.

set -u
# Phases to run: the arguments (e.g. "run.sh wrk cgi"), else all of them. "files" runs
# bench/files.sh (file serving against nginx), "peers" bench/peers.sh (the script answer
# against nginx + Lua, h2o + mruby, lighttpd + Lua and the limit server).
ALL_PHASES="string wrk keep gopher cgi gophernicus nginx download memory idle idle10k files peers"
PHASES=" ${*:-$ALL_PHASES} "
for ph in $PHASES; do
  [[ " $ALL_PHASES " == *" $ph "* ]] || { echo "unknown phase: $ph (phases: $ALL_PHASES)"; exit 2; }
done
want() { [[ $PHASES == *" $1 "* ]]; }
# The tools of the phases asked for.
BENCH_TOOLS="taskset g++ ss"
want wrk || want cgi || want nginx || want files && BENCH_TOOLS+=" wrk"
want cgi && BENCH_TOOLS+=" lighttpd regina"
want gophernicus && BENCH_TOOLS+=" gophernicus socat"
want nginx || want download || want files && BENCH_TOOLS+=" nginx"
source "$(dirname "$0")/lib.sh"
CLIENT_COUNTS=(1 32 256)
declare -A NPER HELD  # N records per answer of the wrk points; the idle10k figures
# The throughput phases run with LIMITCLIENTS 1000 (the default 20 would make
# 32 and 256 clients wait at the client limit); everything else at its default.
CLIENTS_1000="KelvaneW 3.00 PORT 1000 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0"

START=$(date +%s)
echo "Server: $BIN ($(date -r "$BIN" '+%F %T'))"
echo "Source: $(git -C "$ROOT" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"
echo "Rows [disk]: working directory on $WORK_FS; rows [tmpfs]: $([[ -n $TMPFS_WORK ]] && echo "on tmpfs" || echo "left out")"

# The working directories of the rows that run both on disk and on tmpfs.
WORKDIRS=("disk:$WORK")
[[ -n $TMPFS_WORK ]] && WORKDIRS+=("tmpfs:$TMPFS_WORK")

STRING_FILTER="return 'STRING Hello, world'"
# The HTML page of the STRING answer above, as a file (for FILE answers) and as a CGI answer.
PAGE_FILE=$WORK/page.html
printf '%s\r\n' '<!doctype html public "-//IETF//DTD HTML 2.0//EN">' \
  '<html><head><title>Server response</title></head>' \
  '<body><h2>Server response</h2><hr><p><pre>' 'Hello, world' '</pre><hr></body></html>' >"$PAGE_FILE"

# ---------------------------------------------------------------- kelvane HTTP
if want string; then
for wd in "${WORKDIRS[@]}"; do
  echo
  echo "== kelvane HTTP [${wd%%:*}], filter: $STRING_FILTER (connection per request; audit on, its defaults)"
  KV_PARENT=${wd#*:} KV_SETTINGS=$CLIENTS_1000 start_kelvane http "$STRING_FILTER"
  echo "   working directory $KV_DIR on $(fs_of "$KV_DIR")"
  for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane http STRING [${wd%%:*}]" conn "$KV_PORT" "$c"; done
  audit_note
  stop_pid "$KV_PID"
done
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
    echo "   (connections: $a A records for $n wrk connections: kept, but some were not accepted" \
         "(or not yet recorded) while the points ran)"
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

# An answer of open length (STRING) beside the same page as a variable of known length
# (VAR), to wrk speaking HTTP/1.1 without a Connection header: the open length goes out
# chunked and the connection is kept like the known one.
VAR_FILTER="page = '<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">'||'0d0a'x||,
  '<html><head><title>Server response</title></head>'||'0d0a'x||,
  '<body><h2>Server response</h2><hr><p><pre>'||'0d0a'x||'Hello, world'||'0d0a'x||,
  '</pre><hr></body></html>'||'0d0a'x; 'VAR TYPE text/html NAME page'; return"
for kind in STRING VAR; do
  echo
  if [[ $kind == STRING ]]; then filter=$STRING_FILTER; else filter=$VAR_FILTER; fi
  echo "== kelvane HTTP/1.1 with wrk (no Connection header), $kind page ($kind: $([[ $kind == STRING ]] && echo open length || echo known length))"
  KV_SETTINGS=$CLIENTS_1000 start_kelvane http "$filter"
  for c in "${CLIENT_COUNTS[@]}"; do run_wrk "kelvane wrk11 $kind" "http://127.0.0.1:$KV_PORT/" "$c"; done
  audit_note
  echo "   (A = connections, C = answers: about as many A as C means a connection per answer)"
  stop_pid "$KV_PID"
done
fi

# ---------------------------------------------------------------- kelvane Gopher
if want gopher; then
for wd in "${WORKDIRS[@]}"; do
  echo
  echo "== kelvane Gopher [${wd%%:*}], filter: $STRING_FILTER (selector line \"x\", connection per request)"
  KV_PARENT=${wd#*:} KV_SETTINGS=$CLIENTS_1000 start_kelvane gopher "$STRING_FILTER"
  echo "   working directory $KV_DIR on $(fs_of "$KV_DIR")"
  for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane gopher STRING [${wd%%:*}]" gopher "$KV_PORT" "$c"; done
  audit_note
  stop_pid "$KV_PID"
done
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

# ---------------------------------------------------------------- gophernicus
# gophernicus runs from inetd, one process per connection; socat plays inetd here
# (accept, fork, exec with the connection on stdin and stdout).
if want gophernicus; then
echo
GOPHERNICUS=$(command -v gophernicus || echo /usr/sbin/gophernicus)
echo "== gophernicus $(dpkg-query -W -f='${Version}' gophernicus 2>/dev/null) under socat (one process per connection):" \
     "the STRING answer's text as the file \"x\""
GN_DIR=$WORK/gophernicus
mkdir -p "$GN_DIR/root"
chmod 755 "$GN_DIR" "$GN_DIR/root"
printf 'Hello, world\r\n' >"$GN_DIR/root/x"  # kelvane's Gopher answer adds the "." line
chmod 644 "$GN_DIR/root/x"
GN_PORT=$(free_port) || { echo "no free port"; exit 1; }
# -nr: it refuses to run as root otherwise; -ns: no syslog; -nv: no virtual hosts; -i
# and -k: no throttling (it counts the hits and kB of each client address in shared
# memory, which outlives the process, and slows a client down to one answer a second
# after 4069 hits).
(exec "${SRV[@]}" socat "TCP-LISTEN:$GN_PORT,bind=127.0.0.1,fork,reuseaddr,backlog=1024" \
   EXEC:"$GOPHERNICUS -h 127.0.0.1 -p $GN_PORT -r $GN_DIR/root -nr -ns -nv -i 1000000000 -k 1000000000") \
   >"$GN_DIR/console.txt" 2>&1 &
GN_PID=$!
PIDS+=("$GN_PID")
wait_port "$GN_PORT" || { echo "socat did not listen:"; cat "$GN_DIR/console.txt"; exit 1; }
sample=$("$LG" --mode gopher --port "$GN_PORT" --clients 1 --requests 1 | grep '^RESULT')
if ! grep -q ' errors=0 ' <<<"$sample"; then
  echo "gophernicus does not answer: $sample"; cat "$GN_DIR/console.txt"; exit 1
fi
for c in "${CLIENT_COUNTS[@]}"; do run_lg "gophernicus" gopher "$GN_PORT" "$c"; done
stop_pid "$GN_PID"
fi

# ---------------------------------------------------------------- files for nginx rows
WWW=$WORK/www
www_files() {  # the 1 kB page and the 10 MB download, on the disk of the working dir
  [[ -f $WWW/big.bin ]] && return
  mkdir -p "$WWW"
  chmod 755 "$WWW"
  make_page 1024 "$WWW/f1k.html"
  head -c 10485760 /dev/urandom >"$WWW/big.bin"
  head -c 20971520 /dev/urandom >"$WWW/big20.bin"
  chmod 644 "$WWW/big.bin" "$WWW/big20.bin"
}
# nginx on two ports: its default access log (a file on the disk of the working dir),
# and the access log off.
nginx_up() {
  www_files
  NGL_PORT=$(free_port) || { echo "no free port"; exit 1; }
  NGN_PORT=$(free_port) || { echo "no free port"; exit 1; }
  start_nginx "$NGL_PORT" "
  server { listen 127.0.0.1:$NGL_PORT; root $WWW; access_log $WORK/nginx/access.log; }
  server { listen 127.0.0.1:$NGN_PORT; root $WWW; }"
  echo "   nginx: 2 workers, sendfile; port $NGL_PORT with the access log in $WORK/nginx/access.log," \
       "port $NGN_PORT without"
}

# ---------------------------------------------------------------- nginx
if want nginx; then
echo
echo "== 1 kB file, connection per request (HTTP/1.0): nginx, and kelvane answering from its file cache"
nginx_up
for c in "${CLIENT_COUNTS[@]}"; do run_lg "nginx 1k log" conn "$NGL_PORT" "$c" --path /f1k.html; done
for c in "${CLIENT_COUNTS[@]}"; do run_lg "nginx 1k nolog" conn "$NGN_PORT" "$c" --path /f1k.html; done
echo "   (access log: $(wc -l <"$WORK/nginx/access.log") lines)"
for wd in "${WORKDIRS[@]}"; do
  echo "   kelvane [${wd%%:*}], filter: return 'FILE TYPE text/html NAME f1k.html', FASTFILE on"
  KV_PARENT=${wd#*:} KV_COPY=$WWW/f1k.html KV_SETTINGS=$KEEP_SETTINGS start_kelvane http \
    "return 'FILE TYPE text/html NAME f1k.html'"
  for c in "${CLIENT_COUNTS[@]}"; do run_lg "kelvane FILE 1k cached [${wd%%:*}]" conn "$KV_PORT" "$c" --path /f1k.html; done
  audit_note
  stop_pid "$KV_PID"
done

echo
echo "== wrk (HTTP/1.1 keep-alive, no extra header) on the 1 kB file: kelvane's file cache against nginx"
echo "   (an HTTP/1.1 client keeps its connection unless the answer tells it otherwise)"
KV_COPY=$WWW/f1k.html KV_SETTINGS=$KEEP_SETTINGS start_kelvane http "return 'FILE TYPE text/html NAME f1k.html'"
f=$KV_DIR/kvaudit.$KV_PORT
for c in "${CLIENT_COUNTS[@]}"; do
  a0=$(audit_count "$f" A) c0=$(audit_count "$f" C) n0=$(audit_count "$f" N)
  run_wrk "kelvane wrk FILE 1k cached" "http://127.0.0.1:$KV_PORT/f1k.html" "$c"
  sleep 1
  a1=$(audit_count "$f" A) c1=$(audit_count "$f" C) n1=$(audit_count "$f" N)
  key="kelvane wrk FILE 1k cached c=$c"
  NPER[$key]=$(awk -v n=$((n1 - n0)) -v c=$((c1 - c0)) 'BEGIN { if (c > 0) printf "%.3f", n / c; else print "n/a" }')
  echo "     audit: $((a1 - a0)) connections (A), $((c1 - c0)) answers (C), $((n1 - n0)) N records:" \
       "${NPER[$key]} N records per answer, $(awk -v a=$((a1 - a0)) -v c=$((c1 - c0)) 'BEGIN { if (a > 0) printf "%.1f", c / a; else print "n/a" }') answers per connection"
done
stop_pid "$KV_PID"
for c in "${CLIENT_COUNTS[@]}"; do run_wrk "nginx wrk 1k log" "http://127.0.0.1:$NGL_PORT/f1k.html" "$c"; done
for c in "${CLIENT_COUNTS[@]}"; do run_wrk "nginx wrk 1k nolog" "http://127.0.0.1:$NGN_PORT/f1k.html" "$c"; done
stop_pid "$NG_PID"
fi

# ---------------------------------------------------------------- download
# A 10 MB file, one client downloading it again and again, and 8 at once. The figure is
# the time of one download (p50). Halfway through the one-client points the server's
# socket is sampled with ss -tim: mss, congestion window, unacknowledged segments, the
# RTT the sender sees, the send buffer (tb) and what is queued in it.
ss_sample() {  # ss_sample PORT FILE: after half a point, a server socket with data queued
  (sleep "$(awk -v d="$DUR" 'BEGIN { print d / 2 }')"
   for _ in $(seq 1 40); do
     # A download often ends in FIN-WAIT: the server has closed, its data is still queued.
     ss -Htinm state connected "( sport = :$1 )" 2>/dev/null |
       awk '/^[A-Z]/ { keep = ($1 != "TIME-WAIT" && $3 > 0); if (keep) head = $0; next }
            keep { print head; print; exit }' >"$2"
     [[ -s $2 ]] && break
     sleep 0.025
   done) &
  PIDS+=("$!")
}
ss_fields() {  # the telling fields of the socket in an ss -tim sample
  [[ -s $1 ]] || { echo "(no socket with data queued seen)"; return; }
  tr '\n\t' '  ' <"$1" | awk '{
    printf "%s, Send-Q %s;", $1, $3
    for (i = 4; i <= NF; i++)
      if ($i ~ /^(mss|cwnd|rtt|ato|unacked|lastack|notsent|busy|sndbuf_limited|rwnd_limited|retrans):/ ||
          $i ~ /^skmem/) printf " %s", $i
    print ""; exit }'
}
download_rows() {  # download_rows LABEL FILTER EIGHT [loadgen options for the c=1 point]
  local label=$1 eight=$3
  KV_COPY=$WWW/big.bin KV_SETTINGS=$CLIENTS_1000 start_kelvane http "$2"
  shift 3
  ss_sample "$KV_PORT" "$WORK/ss-dl-$KV_PORT.txt"
  run_lg "$label" conn "$KV_PORT" 1 --path /big.bin --timeout-ms 60000 "$@"
  wait "${PIDS[-1]}" 2>/dev/null
  echo "     server socket during the download: $(ss_fields "$WORK/ss-dl-$KV_PORT.txt")"
  ((eight)) && run_lg "$label" conn "$KV_PORT" 8 --path /big.bin --timeout-ms 60000
  stop_pid "$KV_PID"
}
dl_line() {  # one summary line of a download row
  local k=$1
  [[ -n ${RPS[$k]:-} ]] || return 0
  printf '  %-38s p50 %9s ms  p99 %9s ms  %8s MB/s in all\n' "$k" "${P50[$k]}" "${P99[$k]}" \
    "$(awk -v b="${BYTES[$k]:-0}" -v s="${SECS[$k]:-0}" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6; else print "?" }')"
}
if want download; then
echo
echo "== 10 MB download (FILE, connection per request): one client, and 8 at once"
echo "   kernel: net.ipv4.tcp_wmem = $(tr '\t' ' ' </proc/sys/net/ipv4/tcp_wmem), congestion control" \
     "$(cat /proc/sys/net/ipv4/tcp_congestion_control), lo MTU $(cat /sys/class/net/lo/mtu 2>/dev/null || echo ?)"
www_files
DL_FILTER="return 'FILE TYPE application/octet-stream NAME big.bin'"
download_rows "kelvane 10MB" "$DL_FILTER" 1
# The middle 10 MB of a 20 MB file (a resumed or seeking download): the part leaves by
# sendfile from its offset, and should take as long as a whole 10 MB file.
KV_COPY=$WWW/big20.bin KV_SETTINGS=$CLIENTS_1000 start_kelvane http \
  "return 'FILE TYPE application/octet-stream NAME big20.bin'"
run_lg "kelvane 10MB range" conn "$KV_PORT" 1 --path /big20.bin --timeout-ms 60000 \
  --header "Range: bytes=5242880-15728639"
stop_pid "$KV_PID"
# Where a stall comes from: the client acknowledging every segment at once (a sender
# waiting on delayed ACKs speeds up), and NETBUFFER OFF (TCP_NODELAY: Nagle off).
download_rows "kelvane 10MB quickack client" "$DL_FILTER" 0 --quickack 1
download_rows "kelvane 10MB NETBUFFER OFF" "'SET NETBUFFER OFF'
$DL_FILTER" 0
if [[ -n ${BENCH_COMPARE_BIN:-} ]]; then
  echo "   the same with $BENCH_COMPARE_BIN:"
  BIN_SAVED=$BIN BIN=$BENCH_COMPARE_BIN
  download_rows "kelvane(B) 10MB" "$DL_FILTER" 1
  download_rows "kelvane(B) 10MB quickack client" "$DL_FILTER" 0 --quickack 1
  BIN=$BIN_SAVED
fi
nginx_up
ss_sample "$NGN_PORT" "$WORK/ss-dl-ng.txt"
run_lg "nginx 10MB" conn "$NGN_PORT" 1 --path /big.bin --timeout-ms 60000
wait "${PIDS[-1]}" 2>/dev/null
echo "     nginx socket during the download: $(ss_fields "$WORK/ss-dl-ng.txt")"
run_lg "nginx 10MB" conn "$NGN_PORT" 8 --path /big.bin --timeout-ms 60000
stop_pid "$NG_PID"
echo
echo "   time per download:"
for k in "kelvane 10MB c=1" "kelvane 10MB c=8" "kelvane 10MB range c=1" "kelvane 10MB quickack client c=1" \
         "kelvane 10MB NETBUFFER OFF c=1" "kelvane(B) 10MB c=1" "kelvane(B) 10MB c=8" \
         "kelvane(B) 10MB quickack client c=1" "nginx 10MB c=1" "nginx 10MB c=8"; do
  dl_line "$k"
done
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
  listenq=$(ss -Hltn "( sport = :$KV_PORT )" 2>/dev/null | awk '{print $2 " (backlog " $3 ")"; exit}')
  echo "  while held: $(grep IDLE-CONNECTED "$out")"
  echo "  while held: server: $(audit_count "$f" A) accepted (A records), ${est_srv} established" \
       "sockets on its port, listen queue ${listenq:-?}, threads $(threads_of "$KV_PID")," \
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
    echo "   (a burst beyond the listen backlog overflows it: the kernel answers with SYN cookies"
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

# ---------------------------------------------------------------- 10 000 held connections
# idle10k_run KEPT: BENCH_IDLE_CONNS connections (10 000) against a server with
# LIMITCLIENTS 20000, opened at BENCH_IDLE_RATE per second: with KEPT 0 they send no
# request line; with KEPT 1 each gets one answer first (HTTP/1.1, known length) and is
# then held waiting for its next request. Held for 5 s, then one request on each.
# The server is stopped if its RSS passes BENCH_IDLE_RSS_CAP_MB (the machine is shared).
IDLE10K_SETTINGS="KelvaneW 3.00 PORT 20000 75 0 1011111110 1200 60 600 1110110 5 10 50 5 100 333 30"

idle10k_run() {
  local kept=$1 n=${BENCH_IDLE_CONNS:-10000} rate=${BENCH_IDLE_RATE:-2000}
  local cap=$((${BENCH_IDLE_RSS_CAP_MB:-12288} * 1024)) what
  local fdmax
  fdmax=$(ulimit -n)
  if ((n + 100 > fdmax)); then
    echo "   (open-file limit $fdmax: $((fdmax - 100)) connections instead of $n)"
    n=$((fdmax - 100))
  fi
  ((kept)) && what="kept connections waiting for their next request" || what="idle connections (no request line)"
  echo
  echo "== $n $what; LIMITCLIENTS 20000, LIMITTIMEWAIT 30, $rate connects/s"
  KV_COPY=$PAGE_FILE KV_SETTINGS=$IDLE10K_SETTINGS start_kelvane http "return 'FILE TYPE text/html NAME page.html'"
  "$LG" --mode conn --port "$KV_PORT" --clients 1 --requests 1 >/dev/null  # the filter has run once
  sleep 1
  local rss0 thr0 out f=$KV_DIR/kvaudit.$KV_PORT capped=0
  rss0=$(rss_kb "$KV_PID") thr0=$(threads_of "$KV_PID")
  echo "   idle server: RSS $rss0 kB, $thr0 threads, open-file limit $(awk '/^Max open files/ {print $4}' "/proc/$KV_PID/limits")"
  out=$WORK/idle10k-$KV_PORT.txt
  "${CLI[@]}" "$LG" --mode idle --kept "$kept" --port "$KV_PORT" --clients "$n" --connect-rate "$rate" \
    --connect-wait $((n / rate + 30)) --hold 5 --drain 60 >"$out" 2>&1 &
  local lg=$!
  PIDS+=("$lg")
  # Bounded waits; the RSS cap is checked every half second.
  watch_rss() {
    if (($(rss_kb "$KV_PID") > cap)); then
      echo "   STOPPED: server RSS above $((cap / 1024)) MB"; capped=1; stop_pid "$KV_PID"
    fi
  }
  for _ in $(seq 1 $(((n / rate + 40) * 2))); do
    grep -q IDLE-CONNECTED "$out" && break
    kill -0 "$lg" 2>/dev/null || break
    ((capped)) || watch_rss
    sleep 0.5
  done
  sleep 2  # inside the hold phase
  ((capped)) || watch_rss
  local est rss thr per
  est=$(ss -Htn state established "( sport = :$KV_PORT )" 2>/dev/null | wc -l)
  rss=$(rss_kb "$KV_PID") thr=$(threads_of "$KV_PID")
  per=$(awk -v a="$rss" -v b="$rss0" -v n="$est" 'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "n/a" }')
  echo "   while held: client: $(grep IDLE-CONNECTED "$out")"
  echo "   while held: server: $est established sockets on its port, $(audit_count "$f" A) A records so far," \
       "threads $thr, RSS $rss kB: $per kB per held connection above the idle server"
  for _ in $(seq 1 200); do
    kill -0 "$lg" 2>/dev/null || break
    ((capped)) || watch_rss
    sleep 0.5
  done
  stop_pid "$lg"
  grep -E '^IDLE-(HELD|DRAIN)' "$out" | sed 's/^/   /'
  local res answ failed unans
  res=$(grep '^RESULT' "$out")
  answ=$(sed -n 's/.* answered=\([0-9]*\).*/\1/p' <<<"$res")
  failed=$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$res")
  unans=$(sed -n 's/.* unanswered=\([0-9]*\).*/\1/p' <<<"$res")
  sleep 2
  echo "   after: $(audit_count "$f" A) A, $(audit_count "$f" C) C, $(audit_count "$f" N) N," \
       "$(audit_count "$f" L) L, $(audit_count "$f" E) E records; RSS $(rss_kb "$KV_PID") kB, threads $(threads_of "$KV_PID")"
  HELD[$kept]="$n $est ${answ:-0} ${failed:-?} ${unans:-?} $per $thr"
  stop_pid "$KV_PID"
}
if want idle10k; then
  idle10k_run 0
  idle10k_run 1
fi

# ---------------------------------------------------------------- table, ratios, targets
if ((${#ORDER[@]})); then
echo
echo "== Results (${DUR}s per point; [disk] = $WORK_FS, [tmpfs] = tmpfs; load average now $(cut -d' ' -f1-3 /proc/loadavg))"
print_table

if want cgi; then
echo
echo "== Ratios kelvane [disk] / CGI (req/s)"
for c in "${CLIENT_COUNTS[@]}"; do
  printf '  c=%-4s STRING %8s   Gopher %8s   wrk (NODATA vs CGI page) %8s   wrk kept (FILE page vs CGI page) %8s\n' \
    "$c" "$(with_x "$(ratio "kelvane http STRING [disk] c=$c" "cgi lighttpd+regina c=$c")")" \
    "$(with_x "$(ratio "kelvane gopher STRING [disk] c=$c" "cgi lighttpd+regina c=$c")")" \
    "$(with_x "$(ratio "kelvane wrk NODATA c=$c" "cgi wrk page c=$c")")" \
    "$(with_x "$(ratio "kelvane wrk ka FILE page c=$c" "cgi wrk page c=$c")")"
done
fi

echo
echo "== Targets (32 clients unless said; [disk] rows on $WORK_FS)"
target() {  # target TEXT RATIO MIN
  printf '  %-62s %9s  (>= %sx) %s\n' "$1" "$(with_x "$2")" "$3" "$(verdict "$2" "$3")"
}
for kind in "http STRING" "gopher STRING"; do
  target "kelvane $kind [disk] / [tmpfs]" "$(ratio "kelvane $kind [disk] c=32" "kelvane $kind [tmpfs] c=32")" 0.9
done
target "kelvane http STRING [disk] / lighttpd + Regina CGI" "$(ratio "kelvane http STRING [disk] c=32" "cgi lighttpd+regina c=32")" 30
target "kelvane gopher STRING [disk] / lighttpd + Regina CGI" "$(ratio "kelvane gopher STRING [disk] c=32" "cgi lighttpd+regina c=32")" 30
target "kelvane gopher STRING [disk] / gophernicus" "$(ratio "kelvane gopher STRING [disk] c=32" "gophernicus c=32")" 30
target "kelvane http STRING [disk] / nginx 1 kB file, access log on" "$(ratio "kelvane http STRING [disk] c=32" "nginx 1k log c=32")" 0.8
target "kelvane gopher STRING [disk] / nginx 1 kB file, access log on" "$(ratio "kelvane gopher STRING [disk] c=32" "nginx 1k log c=32")" 0.8
target "kelvane FILE 1k cached [disk] / nginx 1 kB, access log on" "$(ratio "kelvane FILE 1k cached [disk] c=32" "nginx 1k log c=32")" 0.8
target "wrk keep-alive: kelvane FILE 1k cached / nginx (access log on)" "$(ratio "kelvane wrk FILE 1k cached c=32" "nginx wrk 1k log c=32")" 0.6
echo "  wrk keep-alive: kelvane N records per answer: ${NPER["kelvane wrk FILE 1k cached c=32"]:-n/a} (target 0)"
for c in 1 8; do
  k="kelvane 10MB c=$c" ng="nginx 10MB c=$c"
  r=$(awk -v a="${P50[$k]:-}" -v b="${P50[$ng]:-}" 'BEGIN { if (a != "" && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }')
  v=$(awk -v r="$r" 'BEGIN { if (r == "n/a") print "n/a"; else if (r + 0 <= 2) print "meets"; else print "BELOW" }')
  printf '  %-62s %9s  (<= 2x) %s\n' "10 MB download time, kelvane / nginx, $c client(s) at once" "$(with_x "$r")" "$v"
done
for kept in 0 1; do
  [[ -n ${HELD[$kept]:-} ]] || continue
  read -r n est answ failed unans per thr <<<"${HELD[$kept]}"
  ((kept)) && what="kept connections" || what="idle connections"
  held=$([[ $est -ge $n ]] && echo meets || echo BELOW)
  all=$([[ $answ == "$n" ]] && echo meets || echo BELOW)
  mem=$(awk -v p="$per" 'BEGIN { if (p == "n/a") print "n/a"; else if (p + 0 <= 16) print "meets"; else print "BELOW" }')
  thv=$(awk -v t="$thr" -v n="$n" 'BEGIN { if (t + 0 < n / 10) print "meets"; else print "BELOW (a thread per connection)" }')
  echo "  $n $what: held $est ($held), answered $answ, failed $failed, unanswered $unans ($all);" \
       "$per kB each above the idle server (<= 16: $mem); $thr threads while held ($thv)"
done
fi

echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (the machine may be shared: figures are noisy)"

# ---------------------------------------------------------------- file serving against nginx
if want files; then
  echo
  bash "$ROOT/bench/files.sh"
fi

# ---------------------------------------------------------------- the same job, other servers
if want peers; then
  echo
  bash "$ROOT/bench/peers.sh"
fi

echo
echo "Total time: $(($(date +%s) - START)) s"
