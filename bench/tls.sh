#!/usr/bin/env bash
# kelvane over TLS (CERT and KEY) beside nginx over TLS, with the same ECDSA P-256
# certificate (made here with openssl) and the same page: kelvane's filter answers it
#   x = '<html><body>Hello from a filter, selector' sel'</body></html>'
#   'VAR TYPE text/html NAME x'
# and nginx + Lua (content_by_lua_block) the same text, both with their access log off
# (kelvane's audit file on, as it comes). Rows: wrk HTTPS keep-alive; a connection per
# request with a full handshake (bench/tls_load.cc, no session kept) and resumed (the
# client offers its last session's ticket); a 10 MB file over TLS (curl, the median of
# runs); and 5000 handshakes that stall: all within their ClientHello ("in-hello"), the
# same with a record header that claims 16 kB ("in-hello-16k", a client that announces a
# long record and stops), all after it (the server has answered and waits for the client's
# Finished: "after-hello" over TLS 1.3, "after-12" over TLS 1.2), then half within it and
# half after it ("half"): the server's RSS per stalled connection (VmRSS after the
# connections are made less VmRSS before, over their number, each row on a server
# started afresh) and its threads. Prints; asserts nothing.
# Installs nothing. Environment: as bench/run.sh; BENCH_CLIENTS (default 32);
# TLS_STALLED (default 5000).

set -u
BENCH_TOOLS="taskset g++ ss curl wrk nginx openssl"
BENCH_MODULES="ngx_http_lua_module"
source "$(dirname "$0")/lib.sh"
NC=${BENCH_CLIENTS:-32}
STALLED=${TLS_STALLED:-5000}
((STALLED + 200 > $(ulimit -n))) && STALLED=$(($(ulimit -n) - 200))

echo "Server: $BIN ($(date -r "$BIN" '+%F %T')), source $(git -C "$ROOT" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"
echo "Working directory on $WORK_FS; ${DUR}s per point, $NC connections"

TL=$WORK/tls_load
g++ -std=c++20 -O2 -pthread -o "$TL" "$ROOT/bench/tls_load.cc" -lssl -lcrypto || { echo "tls_load did not build"; exit 1; }

# ---------------------------------------------------------------- certificate
CERTS=$WORK/certs
mkdir -p "$CERTS"
(cd "$CERTS" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout site.key -out site.pem \
    -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1 &&
  chmod 600 site.key) || { echo "openssl could not make the certificate"; exit 1; }
WWW=$WORK/www
mkdir -p "$WWW"
head -c 10000000 /dev/urandom >"$WWW/big.bin"

declare -A FIG
row() { FIG["$1|$2"]=$3; printf '  %-10s %-12s %12s %s\n' "$1" "$2" "$3" "${4:-}"; }

wrk_row() {  # wrk_row ROW COLUMN URL [wrk options]
  local out
  out=$(timeout $((DUR + 30)) "${CLI[@]}" wrk -t2 -c"$NC" -d"${DUR}s" "${@:4}" "$3" 2>&1)
  row "$1" "$2" "$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")" \
    "req/s $(grep -o 'Socket errors:.*\|Non-2xx.*' <<<"$out" | tr '\n' ' ')"
}
conn_row() {  # conn_row ROW COLUMN PORT MODE
  local out
  out=$(timeout $((DUR + 30)) "${CLI[@]}" "$TL" --port "$3" --clients "$NC" --duration "$DUR" --mode "$4" --path /hello)
  row "$1" "$2" "$(sed -n 's/.* rps=\([^ ]*\).*/\1/p' <<<"$out")" "conn/s ($out)"
}
download_row() {  # download_row COLUMN URL: median of 9 fetches, ms
  local i t=()
  for i in $(seq 1 9); do
    t+=("$("${CLI[@]}" curl -s -o /dev/null --cacert "$CERTS/site.pem" -w '%{time_total}' "$2")")
  done
  row download "$1" "$(printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]*1000}')" "ms per 10 MB"
}
stall_row() {  # stall_row ROW "TLS_LOAD OPTIONS" COLUMN PORT PID...
  local name=$1 opts=$2 col=$3 port=$4 rss0=0 rss1=0 thr0=0 thr1=0 p out=$WORK/stall-$4-$1.txt
  shift 4
  for p in "$@"; do rss0=$((rss0 + $(rss_kb "$p"))); thr0=$((thr0 + $(threads_of "$p"))); done
  # shellcheck disable=SC2086  # the options are words
  "${CLI[@]}" "$TL" --port "$port" --clients "$STALLED" --mode stall $opts --hold 8 >"$out" 2>&1 &
  local lg=$!
  PIDS+=("$lg")
  for _ in $(seq 1 60); do grep -q STALLED "$out" && break; sleep 0.5; done
  sleep 3
  for p in "$@"; do rss1=$((rss1 + $(rss_kb "$p"))); thr1=$((thr1 + $(threads_of "$p"))); done
  local served rss2=0
  served=$(curl -s -o /dev/null --cacert "$CERTS/site.pem" -w '%{http_code} %{time_total}s' "https://localhost:$port/hello")
  wait "$lg" 2>/dev/null
  # What the server gives back once the stalled clients have gone (kelvane's Watchdog,
  # which carries out the release, runs every one to five seconds).
  sleep 6
  for p in "$@"; do rss2=$((rss2 + $(rss_kb "$p"))); done
  row "$name" "$col" "$(awk -v a="$rss0" -v b="$rss1" -v n="$STALLED" 'BEGIN {printf "%.1f", (b - a) / n}')" \
    "kB each ($(head -1 "$out"); threads $thr0 -> $thr1; RSS $rss0 -> $rss1 kB, $rss2 kB 6 s after they close; a client meanwhile: $served)"
}

# The stall rows: a name and the options of tls_load's stall mode. Each row runs on a
# server started afresh (and served one request first), as memory freed by a row before
# is reused first and would hide what a row costs.
STALL_ROWS=("in-hello|--whole-every 0" "in-hello-16k|--whole-every 0 --claim 16384"
            "after-hello|--whole-every 1" "after-12|--whole-every 1 --tls 1.2" "half|--whole-every 2")
stall_rows() {  # stall_rows COLUMN START-FUNCTION: the start function sets PORT and SERVER_PIDS
  local r
  for r in "${STALL_ROWS[@]}"; do
    "$2"
    curl -s -o /dev/null --cacert "$CERTS/site.pem" "https://localhost:$PORT/hello"
    stall_row "${r%%|*}" "${r#*|}" "$1" "$PORT" "${SERVER_PIDS[@]}"
    stop_pid "${SERVER_PIDS[-1]}"
  done
}

# ---------------------------------------------------------------- kelvane
echo "== kelvane over TLS (2 cores), the filter's page"
KV_COPY="$CERTS/site.pem $CERTS/site.key $WWW/big.bin"
KV_SETTINGS=$KEEP_SETTINGS
KV_ARGS="CERT site.pem KEY site.key"
FILTER="parse arg , , sel
if sel = 'big.bin' then do; 'FILE TYPE application/octet-stream NAME big.bin'; return ''; end
x = '<html><body>Hello from a filter, selector' sel'</body></html>'
'VAR TYPE text/html NAME x'"
kv_up() {
  start_kelvane http "$FILTER"
  chmod 600 "$KV_DIR/site.key"
  PORT=$KV_PORT SERVER_PIDS=("$KV_PID")
}
kv_up
K=https://localhost:$KV_PORT
wrk_row ka kelvane "$K/hello"
conn_row full kelvane "$KV_PORT" full
conn_row resumed kelvane "$KV_PORT" resumed
download_row kelvane "$K/big.bin"
stop_pid "$KV_PID"
stall_rows kelvane kv_up

# ---------------------------------------------------------------- nginx
echo "== nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') + Lua over TLS (2 workers), the same page"
ng_up() {
  NG_PORT=$(free_port)
  start_nginx "$NG_PORT" "
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server { listen 127.0.0.1:$NG_PORT ssl reuseport; root $WWW;
    ssl_certificate $CERTS/site.pem; ssl_certificate_key $CERTS/site.key;
    location /big.bin { }
    location / { default_type text/html;
      content_by_lua_block { ngx.print('<html><body>Hello from a filter, selector ', string.sub(ngx.var.uri, 2), '</body></html>') } } }" \
  "load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;"
  # shellcheck disable=SC2207  # pids are words
  PORT=$NG_PORT SERVER_PIDS=($(pgrep -P "$NG_PID") "$NG_PID")
}
ng_up
N=https://localhost:$NG_PORT
wrk_row ka nginx "$N/hello"
conn_row full nginx "$NG_PORT" full
conn_row resumed nginx "$NG_PORT" resumed
download_row nginx "$N/big.bin"
stop_pid "$NG_PID"
stall_rows nginx ng_up

# ---------------------------------------------------------------- summary
echo
echo "== kelvane / nginx (targets: keep-alive, full and resumed >= 0.9; download time <= 1.5)"
for r in ka full resumed download; do
  awk -v r="$r" -v a="${FIG["$r|kelvane"]:-}" -v b="${FIG["$r|nginx"]:-}" \
    'BEGIN { if (a != "" && b + 0 > 0) printf "  %-10s %.2f\n", r, a / b; else printf "  %-10s n/a\n", r }'
done
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
