#!/usr/bin/env bash
# The script answer against the servers a user would pick for the same job: an answer
# made by a script run in-process. kelvane's filter
#   x = '<html><body>Hello from a filter, selector' sel'</body></html>'
#   'VAR TYPE text/html NAME x'
# against nginx + Lua (content_by_lua_block), h2o + mruby (mruby.handler) and lighttpd +
# Lua (mod_magnet), each answering the same page with its access log in a file on the disk
# of the working directory; beside them nginx serving a static 1 kB file (log on), the
# Regina CGI under lighttpd, gophernicus, and the limit server (bench/limit_server.cc:
# epoll, no log, what the machine allows). Rows: wrk HTTP/1.1 keep-alive, wrk
# "Connection: close", ab x4 HTTP/1.0, Gopher STRING, FILE 1 kB cached, 10 MB download,
# 10 000 idle connections; with the server CPU time per answer. Installs nothing: it
# prints the apt-get line of what is missing. See bench/README.md.
#
# More rows: wrk keep-alive at 512 connections (ka512), and the mixed row (mixed): 100
# connections whose request waits 2 s in the script (kelvane's WAIT SECONDS 2, nginx's
# ngx.sleep) held open by a second wrk while wrk runs the fast page; compare with the ka
# row (the same page without the waiters). Every throughput row gives its p99 and how
# busy the load generators' cores were.
#
# Environment: as bench/run.sh; PEERS_ROWS (default "ka ka512 mixed close ab gopher file
# download idle") picks rows; BENCH_CLIENTS (default 32) the connections of the
# throughput rows; PEERS_KELVANE_ONLY=1 runs the kelvane columns alone; KELVANE_BIN_BEFORE
# adds the columns of a second build (say main's) run the same way, for a before/after.

set -u
BENCH_TOOLS="taskset g++ ss curl wrk ab nginx h2o lighttpd regina gophernicus socat"
BENCH_MODULES="ngx_http_lua_module mod_magnet"
source "$(dirname "$0")/lib.sh"
ROWS=" ${PEERS_ROWS:-ka ka512 mixed close ab gopher file download idle} "
row_wanted() { [[ $ROWS == *" $1 "* ]]; }
NC=${BENCH_CLIENTS:-32}
TICK=$(getconf CLK_TCK)

echo "Server: $BIN ($(date -r "$BIN" '+%F %T')), source $(git -C "$ROOT" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"
echo "Rows [disk]: working directory on $WORK_FS; [tmpfs]: $([[ -n $TMPFS_WORK ]] && echo "$(fs_of "$TMPFS_WORK")" || echo "left out")"
echo "Connections per point: $NC; ${DUR}s per point"

# ---------------------------------------------------------------- figures
declare -A FIG CPU P99 LGBUSY  # FIG[row|column]: req/s (ms for download, kB per connection for idle)
COLUMNS=("kelvane [disk]" "kelvane [tmpfs]")
[[ -n ${KELVANE_BIN_BEFORE:-} ]] && COLUMNS+=("before [disk]" "before [tmpfs]")
COLUMNS+=("nginx+Lua" "h2o+mruby" "lighttpd+Lua" "nginx static 1k" "Regina CGI" "gophernicus" "limit server")

# cpu_ticks PID: user and system time of PID and every process below it, with the time of
# the children they have waited for (CGI scripts, gophernicus), in clock ticks.
cpu_ticks() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    { pid = $1; line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
      parent[pid] = f[2]; t[pid] = f[12] + f[13] + f[14] + f[15] }
    END { for (p in t) { q = p; for (d = 0; d < 8 && q != ""; d++) { if (q == root) { s += t[p]; break } q = parent[q] } }
          print s + 0 }'
}
# rss_tree_kb PID: the RSS of PID and every process below it.
rss_tree_kb() {
  local p s=0
  for p in $(cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
      { pid = $1; line = $0; sub(/^.*\) /, "", line); split(line, f, " "); parent[pid] = f[2] }
      END { for (p in parent) { q = p; for (d = 0; d < 8 && q != ""; d++) { if (q == root) { print p; break } q = parent[q] } } }'); do
    s=$((s + $(rss_kb "$p")))
  done
  echo "$s"
}
# note ROW COLUMN FIGURE ANSWERS TICKS [P99-MS]: keeps the figure, the server CPU per
# answer (µs), the p99 and the load generators' own CPU time over the point as a share
# of their cores (LGT: what /usr/bin/time wrote for each of them; lg_begin empties it).
# Their own time, not the cores' busy ticks: on a shared machine other work runs there.
LGT=$WORK/lg-time.txt
LG_CORES=$(awk -v l="${CLI_CORES:-}" 'BEGIN { n = 0; k = split(l, p, ","); for (i = 1; i <= k; i++) {
  if (split(p[i], r, "-") == 2) n += r[2] - r[1] + 1; else n++ } print n }')
((LG_CORES > 0)) || LG_CORES=$(nproc)
TIMED=(/usr/bin/time -a -o "$LGT" -f '%U %S %e')
[[ -x /usr/bin/time ]] || TIMED=()
lg_begin() { : >"$LGT"; }
note() {
  FIG["$1|$2"]=$3
  CPU["$1|$2"]=$(awk -v a="$4" -v t="$5" -v hz="$TICK" 'BEGIN { if (a > 0) printf "%.1f", t * 1e6 / hz / a; else print "" }')
  P99["$1|$2"]=${6:-}
  LGBUSY["$1|$2"]=$(awk -v k="$LG_CORES" 'NF == 3 { cpu += $1 + $2; if ($3 > e) e = $3 }
    END { if (e > 0) printf "%.0f", 100 * cpu / (e * k); else print "" }' "$LGT" 2>/dev/null)
  printf '  %-10s %-18s %10s   %8s answers   server CPU %6s us/answer   p99 %8s ms   clients %3s%% of %s cores\n' \
    "$1" "$2" "$3" "$4" "${CPU["$1|$2"]:-?}" "${P99["$1|$2"]:--}" "${LGBUSY["$1|$2"]:-?}" "$LG_CORES"
}

# wrk_point ROW COLUMN PID URL [wrk options]
wrk_point() {
  local row=$1 col=$2 pid=$3 url=$4 out t0 t1
  shift 4
  local nc=${WRK_CONNS:-$NC} th=${WRK_THREADS:-4}
  ((th > nc)) && th=$nc
  lg_begin
  t0=$(cpu_ticks "$pid")
  out=$(timeout $((DUR + 30)) "${CLI[@]}" "${TIMED[@]}" wrk -t"$th" -c"$nc" -d"${DUR}s" --latency "$@" "$url" 2>&1)
  t1=$(cpu_ticks "$pid")
  local n rps err
  n=$(awk '/requests in/ {print $1; exit}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  err=$(grep -o 'Socket errors:.*\|Non-2xx.*' <<<"$out" | tr '\n' ' ')
  note "$row" "$col" "${rps:-?}" "${n:-0}" $((t1 - t0)) "$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
  [[ -n $err ]] && echo "             $err"
  return 0
}
# mixed_point COLUMN PID URL SLOW-URL: 100 connections on SLOW-URL (each answer waits 2 s
# in the script) held by a wrk of their own for the whole point, and the fast page meanwhile.
mixed_point() {
  local col=$1 pid=$2 url=$3 slow=$4 out=$WORK/mixed.$RANDOM
  timeout $((DUR + 40)) "${CLI[@]}" wrk -t2 -c100 -d"$((DUR + 3))s" --timeout 10s "$slow" >"$out" 2>&1 &
  local waiters=$!
  sleep 1
  wrk_point mixed "$col" "$pid" "$url"
  wait "$waiters"
  echo "             waiters: $(awk '/requests in/ {print $1; exit}' "$out") slow answers (100 connections, 2 s each)"
}
# ab_point ROW COLUMN PID URL: four ab processes at NC/4 connections each, HTTP/1.0,
# no keep-alive; the sum of their rates.
ab_point() {
  local row=$1 col=$2 pid=$3 url=$4 t0 t1 i per=$((NC / 4)) d=$WORK/ab.$RANDOM
  mkdir -p "$d"
  ((per >= 1)) || per=1
  local abs=()
  lg_begin
  t0=$(cpu_ticks "$pid")
  for i in 1 2 3 4; do
    timeout $((DUR + 30)) "${CLI[@]}" "${TIMED[@]}" ab -q -r -t "$DUR" -n 100000000 -c "$per" "$url" >"$d/$i" 2>&1 &
    abs+=("$!")
  done
  wait "${abs[@]}"
  t1=$(cpu_ticks "$pid")
  local rps n fail
  rps=$(awk '/^Requests per second:/ {s += $4} END {printf "%.0f", s}' "$d"/[1-4])
  n=$(awk '/^Complete requests:/ {s += $3} END {print s + 0}' "$d"/[1-4])
  fail=$(awk '/^Failed requests:/ {s += $3} END {print s + 0}' "$d"/[1-4])
  # ab's percentiles are whole milliseconds: the worst p99 of the four.
  note "$row" "$col" "${rps:-?}" "$n" $((t1 - t0)) "$(awk '$1 == "99%" && $2 + 0 > m {m = $2 + 0} END {print m + 0}' "$d"/[1-4])"
  ((fail)) && echo "             ab: $fail failed requests"
  return 0
}
# lg_point ROW COLUMN PID MODE PORT [loadgen options]: loadgen, NC clients
lg_point() {
  local row=$1 col=$2 pid=$3 mode=$4 port=$5 out t0 t1
  shift 5
  lg_begin
  t0=$(cpu_ticks "$pid")
  out=$(timeout $((DUR + 30)) "${CLI[@]}" "${TIMED[@]}" "$LG" --mode "$mode" --port "$port" --clients "$NC" \
        --duration "$DUR" --timeout-ms 5000 "$@" | grep '^RESULT')
  t1=$(cpu_ticks "$pid")
  local rps ok errs
  rps=$(sed -n 's/.* rps=\([0-9]*\).*/\1/p' <<<"$out")
  ok=$(sed -n 's/.* ok=\([0-9]*\).*/\1/p' <<<"$out")
  errs=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$out")
  note "$row" "$col" "${rps:-?}" "${ok:-0}" $((t1 - t0))
  ((${errs:-0})) && echo "             loadgen: $errs errors"
  return 0
}
# download_point COLUMN PORT PATH: one client fetching the 10 MB file again and again; p50 ms
download_point() {
  local out
  out=$(timeout $((DUR + 60)) "${CLI[@]}" "$LG" --mode conn --port "$2" --clients 1 --duration "$DUR" \
        --timeout-ms 60000 --path "$3" | grep '^RESULT')
  FIG["download|$1"]=$(sed -n 's/.* p50_ms=\([^ ]*\).*/\1/p' <<<"$out")
  printf '  %-10s %-18s %10s ms per download (p50)\n' download "$1" "${FIG["download|$1"]:-?}"
}
# idle_point COLUMN PORT PID [path]: 10 000 connections without a request line, held 5 s,
# then one request on each; the RSS per held connection above the idle server.
IDLE_N=${BENCH_IDLE_CONNS:-10000}
((IDLE_N + 200 > $(ulimit -n))) && IDLE_N=$(($(ulimit -n) - 200))
idle_point() {
  local col=$1 port=$2 pid=$3 path=${4:-/} out=$WORK/idle-$2.txt rss0 rss est
  rss0=$(rss_tree_kb "$pid")
  "${CLI[@]}" "$LG" --mode idle --port "$port" --clients "$IDLE_N" --connect-rate 2000 --path "$path" \
    --connect-wait $((IDLE_N / 2000 + 30)) --hold 5 --drain 60 >"$out" 2>&1 &
  local lg=$!
  PIDS+=("$lg")
  for _ in $(seq 1 $(((IDLE_N / 2000 + 40) * 2))); do
    grep -q IDLE-CONNECTED "$out" && break
    kill -0 "$lg" 2>/dev/null || break
    sleep 0.5
  done
  sleep 2
  est=$(ss -Htn state established "( sport = :$port )" 2>/dev/null | wc -l)
  rss=$(rss_tree_kb "$pid")
  local thr
  thr=$(threads_of "$pid")
  for _ in $(seq 1 200); do kill -0 "$lg" 2>/dev/null || break; sleep 0.5; done
  stop_pid "$lg"
  local answ
  answ=$(grep '^RESULT' "$out" | sed -n 's/.* answered=\([0-9]*\).*/\1/p')
  FIG["idle|$col"]=$(awk -v a="$rss" -v b="$rss0" -v n="$est" 'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "n/a" }')
  printf '  %-10s %-18s %10s kB per held connection (%s held, %s threads while held; %s of %s answered, then %s threads)\n' \
    idle "$col" "${FIG["idle|$col"]}" "$est" "$thr" "${answ:-?}" "$IDLE_N" "$(threads_of "$pid")"
}

# ---------------------------------------------------------------- the page, the files
VAR_FILTER="parse arg , , sel
if sel = 'slow' then 'WAIT SECONDS 2'
x = '<html><body>Hello from a filter, selector' sel'</body></html>'
'VAR TYPE text/html NAME x'"
STRING_FILTER="return 'STRING Hello, world'"
# Settings: LIMITCLIENTS 1000, every other setting at its default (LIMITTIMEWAIT 0: an
# HTTP/1.1 connection is still kept), and for the file rows FASTFILE on.
CLIENTS_1000="KelvaneW 3.00 PORT 1000 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0"
FILE_SETTINGS="KelvaneW 3.00 PORT 1000 75 0 1011111110 1200 60 600 1110110 5 10 50 5 100 333 0"
IDLE_SETTINGS="KelvaneW 3.00 PORT 20000 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0"
WWW=$WORK/www
mkdir -p "$WWW" && chmod 755 "$WWW"
make_page 1024 "$WWW/f1k.html"
if row_wanted download; then head -c 10485760 /dev/urandom >"$WWW/big.bin"; chmod 644 "$WWW/big.bin"; fi
PAGE_PATH=/hello

kelvane_rows() {  # kelvane_rows COLUMN PARENT-DIR
  local col=$1
  echo
  echo "== $col ($BIN): working directory on $(fs_of "$2")"
  if row_wanted ka || row_wanted ka512 || row_wanted mixed || row_wanted close || row_wanted ab; then
    KV_PARENT=$2 KV_SETTINGS=$CLIENTS_1000 start_kelvane http "$VAR_FILTER"
    echo "   answer: $(curl -s "http://127.0.0.1:$KV_PORT$PAGE_PATH")"
    row_wanted ka && wrk_point ka "$col" "$KV_PID" "http://127.0.0.1:$KV_PORT$PAGE_PATH"
    row_wanted ka512 && WRK_CONNS=512 WRK_THREADS=8 wrk_point ka512 "$col" "$KV_PID" "http://127.0.0.1:$KV_PORT$PAGE_PATH"
    row_wanted mixed && mixed_point "$col" "$KV_PID" "http://127.0.0.1:$KV_PORT$PAGE_PATH" "http://127.0.0.1:$KV_PORT/slow"
    echo "   threads now: $(threads_of "$KV_PID")"
    row_wanted close && wrk_point close "$col" "$KV_PID" "http://127.0.0.1:$KV_PORT$PAGE_PATH" -H 'Connection: close'
    row_wanted ab && ab_point ab "$col" "$KV_PID" "http://127.0.0.1:$KV_PORT$PAGE_PATH"
    audit_note
    stop_pid "$KV_PID"
  fi
  if row_wanted gopher; then
    KV_PARENT=$2 KV_SETTINGS=$CLIENTS_1000 start_kelvane gopher "$STRING_FILTER"
    lg_point gopher "$col" "$KV_PID" gopher "$KV_PORT"
    stop_pid "$KV_PID"
  fi
  if row_wanted file || row_wanted download; then
    KV_PARENT=$2 KV_COPY="$WWW/f1k.html $(row_wanted download && echo "$WWW/big.bin")" KV_SETTINGS=$FILE_SETTINGS \
      start_kelvane http "parse arg , , sel
if sel = 'big.bin' then return 'FILE TYPE application/octet-stream NAME big.bin'
return 'FILE TYPE text/html NAME f1k.html'"
    row_wanted file && wrk_point file "$col" "$KV_PID" "http://127.0.0.1:$KV_PORT/f1k.html"
    row_wanted download && download_point "$col" "$KV_PORT" /big.bin
    stop_pid "$KV_PID"
  fi
  if row_wanted idle; then
    KV_PARENT=$2 KV_SETTINGS=$IDLE_SETTINGS start_kelvane http "$VAR_FILTER"
    "$LG" --mode conn --port "$KV_PORT" --clients 1 --requests 1 --path "$PAGE_PATH" >/dev/null
    sleep 1
    idle_point "$col" "$KV_PORT" "$KV_PID" "$PAGE_PATH"
    stop_pid "$KV_PID"
  fi
}

kelvane_rows "kelvane [disk]" "$WORK"
[[ -n $TMPFS_WORK ]] && kelvane_rows "kelvane [tmpfs]" "$TMPFS_WORK"
if [[ -n ${KELVANE_BIN_BEFORE:-} ]]; then
  AFTER_BIN=$BIN BIN=$KELVANE_BIN_BEFORE
  kelvane_rows "before [disk]" "$WORK"
  [[ -n $TMPFS_WORK ]] && kelvane_rows "before [tmpfs]" "$TMPFS_WORK"
  BIN=$AFTER_BIN
fi

# PEERS_KELVANE_ONLY=1: the kelvane columns alone (a before/after comparison of two builds).
if [[ -z ${PEERS_KELVANE_ONLY:-} ]]; then
# ---------------------------------------------------------------- nginx + Lua, nginx static
echo
echo "== nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') + Lua (libnginx-mod-http-lua), and nginx static 1 kB: 2 workers, access logs in $WORK/nginx"
NGL_PORT=$(free_port) || exit 1
NGS_PORT=$(free_port) || exit 1
mkdir -p "$WORK/nginx"
start_nginx "$NGL_PORT" "
  server { listen 127.0.0.1:$NGL_PORT reuseport; access_log $WORK/nginx/lua-access.log;
    location = /slow { default_type text/html; content_by_lua_block { ngx.sleep(2); ngx.print('slow') } }
    location / { default_type text/html;
      content_by_lua_block { ngx.print('<html><body>Hello from a filter, selector ', string.sub(ngx.var.uri, 2), '</body></html>') } } }
  server { listen 127.0.0.1:$NGS_PORT; root $WWW; access_log $WORK/nginx/static-access.log; }" \
  "load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;"
echo "   answer: $(curl -s "http://127.0.0.1:$NGL_PORT$PAGE_PATH")"
row_wanted ka && wrk_point ka "nginx+Lua" "$NG_PID" "http://127.0.0.1:$NGL_PORT$PAGE_PATH"
row_wanted ka512 && WRK_CONNS=512 WRK_THREADS=8 wrk_point ka512 "nginx+Lua" "$NG_PID" "http://127.0.0.1:$NGL_PORT$PAGE_PATH"
row_wanted mixed && mixed_point "nginx+Lua" "$NG_PID" "http://127.0.0.1:$NGL_PORT$PAGE_PATH" "http://127.0.0.1:$NGL_PORT/slow"
row_wanted close && wrk_point close "nginx+Lua" "$NG_PID" "http://127.0.0.1:$NGL_PORT$PAGE_PATH" -H 'Connection: close'
row_wanted ab && ab_point ab "nginx+Lua" "$NG_PID" "http://127.0.0.1:$NGL_PORT$PAGE_PATH"
row_wanted ka && wrk_point ka "nginx static 1k" "$NG_PID" "http://127.0.0.1:$NGS_PORT/f1k.html"
row_wanted close && wrk_point close "nginx static 1k" "$NG_PID" "http://127.0.0.1:$NGS_PORT/f1k.html" -H 'Connection: close'
row_wanted ab && ab_point ab "nginx static 1k" "$NG_PID" "http://127.0.0.1:$NGS_PORT/f1k.html"
row_wanted file && wrk_point file "nginx static 1k" "$NG_PID" "http://127.0.0.1:$NGS_PORT/f1k.html"
row_wanted download && download_point "nginx static 1k" "$NGS_PORT" /big.bin
row_wanted idle && idle_point "nginx+Lua" "$NGL_PORT" "$NG_PID" "$PAGE_PATH"
echo "   access log lines: $(cat "$WORK"/nginx/*-access.log 2>/dev/null | wc -l)"
stop_pid "$NG_PID"

# ---------------------------------------------------------------- h2o + mruby
echo
echo "== h2o $(h2o --version 2>&1 | awk 'NR == 1 {print $3}') + mruby: 2 threads, access log in $WORK/h2o"
H2_DIR=$WORK/h2o H2_PORT=$(free_port) || exit 1
mkdir -p "$H2_DIR"
cat >"$H2_DIR/h2o.conf" <<EOF
listen:
  host: 127.0.0.1
  port: $H2_PORT
num-threads: 2
max-connections: 20000
user: root
pid-file: $H2_DIR/h2o.pid
error-log: $H2_DIR/error.log
access-log: $H2_DIR/access.log
hosts:
  default:
    paths:
      /:
        mruby.handler: |
          Proc.new do |env|
            [200, {"content-type" => "text/html"}, ["<html><body>Hello from a filter, selector #{env["PATH_INFO"][1..-1]}</body></html>"]]
          end
EOF
(exec "${SRV[@]}" h2o -c "$H2_DIR/h2o.conf") >"$H2_DIR/console.txt" 2>&1 &
H2_PID=$!
PIDS+=("$H2_PID")
if wait_port "$H2_PORT"; then
  echo "   answer: $(curl -s "http://127.0.0.1:$H2_PORT$PAGE_PATH")"
  row_wanted ka && wrk_point ka "h2o+mruby" "$H2_PID" "http://127.0.0.1:$H2_PORT$PAGE_PATH"
  row_wanted ka512 && WRK_CONNS=512 WRK_THREADS=8 wrk_point ka512 "h2o+mruby" "$H2_PID" "http://127.0.0.1:$H2_PORT$PAGE_PATH"
  row_wanted close && wrk_point close "h2o+mruby" "$H2_PID" "http://127.0.0.1:$H2_PORT$PAGE_PATH" -H 'Connection: close'
  row_wanted ab && ab_point ab "h2o+mruby" "$H2_PID" "http://127.0.0.1:$H2_PORT$PAGE_PATH"
  row_wanted idle && idle_point "h2o+mruby" "$H2_PORT" "$H2_PID" "$PAGE_PATH"
  echo "   access log lines: $(wc -l <"$H2_DIR/access.log")"
else
  echo "   h2o did not start:"; cat "$H2_DIR/console.txt" "$H2_DIR/error.log" 2>/dev/null | tail -5
fi
stop_pid "$H2_PID"

# ---------------------------------------------------------------- lighttpd: mod_magnet, CGI
lighttpd_up() {  # lighttpd_up DIR PORT MODULES CONFIG-LINES: one worker, access log in DIR
  mkdir -p "$1/www"
  cat >"$1/lighttpd.conf" <<EOF
server.document-root = "$1/www"
server.bind = "127.0.0.1"
server.port = $2
server.modules = ($3, "mod_accesslog")
server.errorlog = "$1/error.log"
accesslog.filename = "$1/access.log"
server.max-fds = 65536
server.max-connections = 20000
$4
EOF
  (exec "${SRV[@]}" lighttpd -D -f "$1/lighttpd.conf") >"$1/console.txt" 2>&1 &
  LH_PID=$!
  PIDS+=("$LH_PID")
  wait_port "$2" || { echo "   lighttpd did not start:"; cat "$1/console.txt" "$1/error.log" 2>/dev/null | tail -5; }
}
echo
echo "== lighttpd $(lighttpd -v 2>&1 | awk '{print $1; exit}') + Lua (mod_magnet): 1 worker, access log in $WORK/magnet"
MG_DIR=$WORK/magnet MG_PORT=$(free_port) || exit 1
mkdir -p "$MG_DIR"
cat >"$MG_DIR/page.lua" <<'EOF'
local r = lighty.r
r.resp_header["Content-Type"] = "text/html"
r.resp_body:set({ "<html><body>Hello from a filter, selector ", string.sub(r.req_attr["uri.path"], 2), "</body></html>" })
return 200
EOF
lighttpd_up "$MG_DIR" "$MG_PORT" '"mod_magnet"' "magnet.attract-raw-url-to = (\"$MG_DIR/page.lua\")"
echo "   answer: $(curl -s "http://127.0.0.1:$MG_PORT$PAGE_PATH")"
row_wanted ka && wrk_point ka "lighttpd+Lua" "$LH_PID" "http://127.0.0.1:$MG_PORT$PAGE_PATH"
row_wanted ka512 && WRK_CONNS=512 WRK_THREADS=8 wrk_point ka512 "lighttpd+Lua" "$LH_PID" "http://127.0.0.1:$MG_PORT$PAGE_PATH"
row_wanted close && wrk_point close "lighttpd+Lua" "$LH_PID" "http://127.0.0.1:$MG_PORT$PAGE_PATH" -H 'Connection: close'
row_wanted ab && ab_point ab "lighttpd+Lua" "$LH_PID" "http://127.0.0.1:$MG_PORT$PAGE_PATH"
row_wanted idle && idle_point "lighttpd+Lua" "$MG_PORT" "$LH_PID" "$PAGE_PATH"
echo "   access log lines: $(wc -l <"$MG_DIR/access.log")"
stop_pid "$LH_PID"

if row_wanted ka || row_wanted close || row_wanted ab; then
echo
echo "== Regina CGI under lighttpd (mod_cgi, a process per answer): the same page"
CG_DIR=$WORK/cgi CG_PORT=$(free_port) || exit 1
mkdir -p "$CG_DIR/www"
cat >"$CG_DIR/www/hello.rexx" <<'EOF'
#!/usr/bin/regina
/* The filter's page as a CGI answer. */
sel = substr(value('SCRIPT_NAME', , 'ENVIRONMENT'), 2)
call charout , 'Content-Type: text/html'||'0d0a0d0a'x||'<html><body>Hello from a filter, selector' sel'</body></html>'
exit 0
EOF
chmod +x "$CG_DIR/www/hello.rexx"
lighttpd_up "$CG_DIR" "$CG_PORT" '"mod_cgi"' 'cgi.assign = (".rexx" => "")'
row_wanted ka && wrk_point ka "Regina CGI" "$LH_PID" "http://127.0.0.1:$CG_PORT/hello.rexx"
row_wanted close && wrk_point close "Regina CGI" "$LH_PID" "http://127.0.0.1:$CG_PORT/hello.rexx" -H 'Connection: close'
row_wanted ab && ab_point ab "Regina CGI" "$LH_PID" "http://127.0.0.1:$CG_PORT/hello.rexx"
stop_pid "$LH_PID"
fi

# ---------------------------------------------------------------- gophernicus
if row_wanted gopher; then
echo
echo "== gophernicus under socat (a process per connection), the file \"x\""
GN_DIR=$WORK/gophernicus GN_PORT=$(free_port) || exit 1
mkdir -p "$GN_DIR/root" && chmod 755 "$GN_DIR" "$GN_DIR/root"
printf 'Hello, world\r\n' >"$GN_DIR/root/x" && chmod 644 "$GN_DIR/root/x"
(exec "${SRV[@]}" socat "TCP-LISTEN:$GN_PORT,bind=127.0.0.1,fork,reuseaddr,backlog=1024" \
   EXEC:"$(command -v gophernicus || echo /usr/sbin/gophernicus) -h 127.0.0.1 -p $GN_PORT -r $GN_DIR/root -nr -ns -nv -i 1000000000 -k 1000000000") \
   >"$GN_DIR/console.txt" 2>&1 &
GN_PID=$!
PIDS+=("$GN_PID")
wait_port "$GN_PORT" && lg_point gopher "gophernicus" "$GN_PID" gopher "$GN_PORT"
stop_pid "$GN_PID"
fi

# ---------------------------------------------------------------- limit server
echo
echo "== limit server (bench/limit_server.cc: epoll, 2 threads, SO_REUSEPORT, no log)"
LS=$WORK/limit_server
g++ -std=c++20 -O2 -pthread -o "$LS" "$ROOT/bench/limit_server.cc" || { echo "limit server did not build"; exit 1; }
LS_PORT=$(free_port) || exit 1
(exec "${SRV[@]}" "$LS" http "$LS_PORT" 2) >"$WORK/limit.txt" 2>&1 &
LS_PID=$!
PIDS+=("$LS_PID")
wait_port "$LS_PORT"
row_wanted ka && wrk_point ka "limit server" "$LS_PID" "http://127.0.0.1:$LS_PORT$PAGE_PATH"
row_wanted ka512 && WRK_CONNS=512 WRK_THREADS=8 wrk_point ka512 "limit server" "$LS_PID" "http://127.0.0.1:$LS_PORT$PAGE_PATH"
row_wanted close && wrk_point close "limit server" "$LS_PID" "http://127.0.0.1:$LS_PORT$PAGE_PATH" -H 'Connection: close'
row_wanted ab && ab_point ab "limit server" "$LS_PID" "http://127.0.0.1:$LS_PORT$PAGE_PATH"
row_wanted idle && idle_point "limit server" "$LS_PORT" "$LS_PID" "$PAGE_PATH"
stop_pid "$LS_PID"
if row_wanted gopher; then
  LS_PORT=$(free_port) || exit 1
  (exec "${SRV[@]}" "$LS" gopher "$LS_PORT" 2) >"$WORK/limit-gopher.txt" 2>&1 &
  LS_PID=$!
  PIDS+=("$LS_PID")
  wait_port "$LS_PORT" && lg_point gopher "limit server" "$LS_PID" gopher "$LS_PORT"
  stop_pid "$LS_PID"
fi

fi  # PEERS_KELVANE_ONLY

# ---------------------------------------------------------------- table, ratios, targets
echo
echo "== Results: req/s ($NC connections, ${DUR}s; download: ms per 10 MB, p50; idle: kB per held connection);"
echo "   [disk] = $WORK_FS, [tmpfs] = tmpfs; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A ROW_NAMES
ROW_NAMES=([ka]="wrk HTTP/1.1 keep-alive" [ka512]="wrk keep-alive, 512 conns" [mixed]="keep-alive + 100 waiters"
           [close]="wrk Connection: close" [ab]="ab x4 HTTP/1.0"
           [gopher]="Gopher STRING" [file]="FILE 1 kB cached (wrk)" [download]="10 MB download ms" [idle]="10 000 idle kB/conn")
ROW_ORDER=(ka ka512 mixed close ab gopher file download idle)
printf '%-26s' ""
for c in "${COLUMNS[@]}"; do printf ' %16s' "$c"; done
echo
for r in "${ROW_ORDER[@]}"; do
  row_wanted "$r" || continue
  printf '%-26s' "${ROW_NAMES[$r]}"
  for c in "${COLUMNS[@]}"; do printf ' %16s' "${FIG["$r|$c"]:--}"; done
  echo
  [[ $r == download || $r == idle ]] && continue
  printf '%-26s' "  server CPU us/answer"
  for c in "${COLUMNS[@]}"; do printf ' %16s' "${CPU["$r|$c"]:--}"; done
  echo
  printf '%-26s' "  p99 ms"
  for c in "${COLUMNS[@]}"; do printf ' %16s' "${P99["$r|$c"]:--}"; done
  echo
  printf '%-26s' "  clients' CPU % of cores"
  for c in "${COLUMNS[@]}"; do printf ' %16s' "${LGBUSY["$r|$c"]:--}"; done
  echo
done

rt() { awk -v a="${FIG["$1"]:-}" -v b="${FIG["$2"]:-}" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
goal() {  # goal TEXT RATIO MIN
  printf '  %-60s %7s  (>= %s) %s\n' "$1" "$2" "$3" "$(verdict "$2" "$3")"
}
echo
echo "== Targets ([disk] = $WORK_FS)"
for r in ka close ab gopher file; do
  row_wanted "$r" && goal "${ROW_NAMES[$r]}: kelvane [disk] / [tmpfs]" "$(rt "$r|kelvane [disk]" "$r|kelvane [tmpfs]")" 0.95
done
if row_wanted ka; then
  goal "keep-alive VAR: kelvane [disk] / h2o+mruby" "$(rt "ka|kelvane [disk]" "ka|h2o+mruby")" 1.0
  goal "keep-alive VAR: kelvane [disk] / nginx+Lua" "$(rt "ka|kelvane [disk]" "ka|nginx+Lua")" 0.8
fi
if row_wanted ka512; then
  goal "keep-alive VAR, 512 connections: kelvane [disk] / nginx+Lua" "$(rt "ka512|kelvane [disk]" "ka512|nginx+Lua")" 0.9
fi
if row_wanted mixed && row_wanted ka; then
  goal "mixed: fast page with 100 waiters / without, kelvane [disk]" "$(rt "mixed|kelvane [disk]" "ka|kelvane [disk]")" 0.8
  printf '  %-60s %7s  (<= 5) %s\n' "mixed: p99 of the fast page, kelvane [disk], ms" "${P99["mixed|kelvane [disk]"]:-n/a}" \
    "$(awk -v v="${P99["mixed|kelvane [disk]"]:-}" 'BEGIN { if (v == "") print "n/a"; else if (v + 0 <= 5) print "meets"; else print "BELOW" }')"
fi
row_wanted close && goal "Connection: close: kelvane [disk] / nginx+Lua" "$(rt "close|kelvane [disk]" "close|nginx+Lua")" 0.9
row_wanted ab && goal "ab HTTP/1.0: kelvane [disk] / nginx+Lua" "$(rt "ab|kelvane [disk]" "ab|nginx+Lua")" 0.9
row_wanted gopher && goal "Gopher STRING: kelvane [disk] / limit server" "$(rt "gopher|kelvane [disk]" "gopher|limit server")" 0.8
if row_wanted ka; then
  for c in "kelvane [disk]" "kelvane [tmpfs]"; do
    v=${CPU["ka|$c"]:-n/a}
    printf '  %-60s %7s  (<= 16) %s\n' "server CPU per kept VAR answer, $c, us" "$v" \
      "$(awk -v v="$v" 'BEGIN { if (v == "n/a" || v == "") print "n/a"; else if (v + 0 <= 16) print "meets"; else print "BELOW" }')"
  done
fi
if row_wanted download; then
  r=$(rt "download|kelvane [disk]" "download|nginx static 1k")
  printf '  %-60s %7s  (<= 2) %s\n' "10 MB download time: kelvane [disk] / nginx" "$r" \
    "$(awk -v r="$r" 'BEGIN { if (r == "n/a") print "n/a"; else if (r + 0 <= 2) print "meets"; else print "BELOW" }')"
fi
if row_wanted idle; then
  v=${FIG["idle|kelvane [disk]"]:-n/a}
  printf '  %-60s %7s  (<= 16) %s\n' "10 000 idle connections: kelvane [disk] kB each" "$v" \
    "$(awk -v v="$v" 'BEGIN { if (v == "n/a") print "n/a"; else if (v + 0 <= 16) print "meets"; else print "BELOW" }')"
fi
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (the machine may be shared: figures are noisy)"
