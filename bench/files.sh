#!/usr/bin/env bash
# File serving benchmark: kelvane answering with 'FILE TYPE text/html NAME file' (FASTFILE
# on, so repeated requests come from the file cache) against nginx serving the same files
# with sendfile. Both run at the same time, pinned to the same two cores; the points
# alternate between them. Prints a table, the ratios kelvane/nginx with their targets, and
# an experiment on what a small fixed socket send buffer (8 KiB) and Nagle's algorithm
# cost. Installs nothing. See bench/README.md.
#
# Environment: as bench/run.sh, and BENCH_FILE_CLIENTS (client counts, default "1 32 256").

set -u
BENCH_TOOLS="taskset g++ ss nginx wrk"
source "$(dirname "$0")/lib.sh"
read -r -a FILE_CLIENTS <<<"${BENCH_FILE_CLIENTS:-1 32 256}"

START=$(date +%s)
echo "Server: $BIN ($(date -r "$BIN" '+%F %T')); $("$NGINX" -v 2>&1)"
echo "Kernel: net.ipv4.tcp_wmem = $(cat /proc/sys/net/ipv4/tcp_wmem | tr '\t' ' ')," \
     "net.core.wmem_default = $(cat /proc/sys/net/core/wmem_default)," \
     "net.core.wmem_max = $(cat /proc/sys/net/core/wmem_max), lo MTU $(cat /sys/class/net/lo/mtu 2>/dev/null || echo ?)"

# ---------------------------------------------------------------- the files
WWW=$WORK/www
mkdir -p "$WWW"
chmod 755 "$WWW"
make_page 1024 "$WWW/f1k.html"
make_page 102400 "$WWW/f100k.html"

# ---------------------------------------------------------------- kelvane
# One filter for both files; it runs once per selector, the cache answers the rest.
FILTER="parse arg , , selector
if pos('100k', selector) > 0 then return 'FILE TYPE text/html NAME $WWW/f100k.html'
return 'FILE TYPE text/html NAME $WWW/f1k.html'"
KV_SETTINGS=$KEEP_SETTINGS start_kelvane http "$FILTER"
echo "kelvane on port $KV_PORT: LIMITCLIENTS 1000, FASTFILE on, LIMITTIMEWAIT 30 (settings store)"

# ---------------------------------------------------------------- nginx
NG_PORT=$(free_port) || { echo "no free port"; exit 1; }
# More ports for the send-buffer experiment: an 8 KiB send buffer on the connections,
# and Nagle's algorithm left on (kelvane does not set TCP_NODELAY; nginx sets it on
# kept connections), each alone and both together.
NG_PORT8=$(free_port) || { echo "no free port"; exit 1; }
NG_PORTN=$(free_port) || { echo "no free port"; exit 1; }
NG_PORT8N=$(free_port) || { echo "no free port"; exit 1; }
start_nginx "$NG_PORT" "
  server { listen 127.0.0.1:$NG_PORT; root $WWW; }
  server { listen 127.0.0.1:$NG_PORT8 sndbuf=8k; root $WWW; }
  server { listen 127.0.0.1:$NG_PORTN; root $WWW; tcp_nodelay off; }
  server { listen 127.0.0.1:$NG_PORT8N sndbuf=8k; root $WWW; tcp_nodelay off; }"
echo "nginx on port $NG_PORT: 2 workers, sendfile on, default send buffer, tcp_nodelay on (its default)"
echo "  and for the send-buffer experiment: port $NG_PORT8 sndbuf=8k, $NG_PORTN tcp_nodelay off," \
     "$NG_PORT8N sndbuf=8k with tcp_nodelay off"

# Both must give the whole file; one request each also fills kelvane's file cache.
for f in f1k f100k; do
  for p in "$KV_PORT" "$NG_PORT" "$NG_PORT8" "$NG_PORTN" "$NG_PORT8N"; do
    out=$("$LG" --mode keep10 --port "$p" --clients 1 --requests 2 --path "/$f.html" | grep '^RESULT')
    if ! grep -q ' errors=0 ' <<<"$out"; then
      echo "port $p does not answer /$f.html: $out"; cat "$NG_DIR/e.log" 2>/dev/null; exit 1
    fi
  done
done
if command -v curl >/dev/null 2>&1; then
  echo "Answer headers to 'GET /f1k.html HTTP/1.0' with 'Connection: keep-alive':"
  for p in "$KV_PORT" "$NG_PORT"; do
    curl -s -0 -H 'Connection: keep-alive' -D - -o /dev/null "http://127.0.0.1:$p/f1k.html" |
      tr -d '\r' | sed '/^$/d; s/^/  /'
  done
fi

# ---------------------------------------------------------------- points
# pair MODE SIZE CLIENTS: kelvane, then nginx, on the same point
pair() {
  run_lg "kelvane $1 $2" "$1" "$KV_PORT" "$3" --path "/f$2.html"
  run_lg "nginx $1 $2" "$1" "$NG_PORT" "$3" --path "/f$2.html"
}

echo
echo "== 1 kB file, connection per request (HTTP/1.0, read until close)"
for c in "${FILE_CLIENTS[@]}"; do pair conn 1k "$c"; done
echo
echo "== 1 kB file, kept connections (HTTP/1.0 with 'Connection: keep-alive', Content-Length body)"
for c in "${FILE_CLIENTS[@]}"; do pair keep10 1k "$c"; done
echo
echo "== 100 kB file, connection per request"
for c in "${FILE_CLIENTS[@]}"; do pair conn 100k "$c"; done
echo
echo "== 100 kB file, kept connections"
for c in "${FILE_CLIENTS[@]}"; do pair keep10 100k "$c"; done
echo
echo "== 1 kB file, wrk (HTTP/1.1) with -H 'Connection: keep-alive'"
A0=$(audit_count "$KV_DIR/kvaudit.$KV_PORT" A)
run_wrk "kelvane wrk 1k" "http://127.0.0.1:$KV_PORT/f1k.html" 32 -H 'Connection: keep-alive'
run_wrk "nginx wrk 1k" "http://127.0.0.1:$NG_PORT/f1k.html" 32 -H 'Connection: keep-alive'
echo "   (kelvane accepted $(($(audit_count "$KV_DIR/kvaudit.$KV_PORT" A) - A0)) connections for wrk's 32)"
audit_note

# ---------------------------------------------------------------- send buffer
# A fixed SO_SNDBUF of 8192 (older kelvane builds set it on each accepted socket) is
# doubled by the kernel to 16 KiB and turns send-buffer autotuning off: a 100 kB answer
# then leaves with one segment in flight at a time, each waiting for the client's ACK.
# kelvane leaves Nagle's algorithm on (NETBUFFER ON). nginx can be given the same buffer
# and Nagle setting, which shows what each costs alone and together; the tb figures
# show the send buffer kelvane's sockets have.
sample_sockets() {  # sample_sockets PORT FILE: the server's sockets, halfway through the next point
  (sleep "$(awk -v d="$DUR" 'BEGIN { print d / 2 }')"
   ss -Htmn state established "( sport = :$1 )" >"$2" 2>/dev/null) &
  PIDS+=("$!")
}
send_buffers() {  # the send buffer sizes (skmem tb) seen in a sample, most frequent first
  grep -o 'tb[0-9]*' "$1" | sort | uniq -c | sort -rn | head -3 |
    awk '{ sub("tb", "", $2); printf "%s%s B on %s sockets", (NR > 1 ? ", " : ""), $2, $1 }'
}
echo
echo "== Send buffer: 100 kB file, kept connections, 32 clients"
sample_sockets "$KV_PORT" "$WORK/ss-kv.txt"
run_lg "kelvane keep10 100k (again)" keep10 "$KV_PORT" 32 --path /f100k.html
sample_sockets "$NG_PORT" "$WORK/ss-ng.txt"
run_lg "nginx keep10 100k (again)" keep10 "$NG_PORT" 32 --path /f100k.html
sample_sockets "$NG_PORT8" "$WORK/ss-ng8.txt"
run_lg "nginx sndbuf=8k keep10 100k" keep10 "$NG_PORT8" 32 --path /f100k.html
run_lg "nginx nodelay off keep10 100k" keep10 "$NG_PORTN" 32 --path /f100k.html
sample_sockets "$NG_PORT8N" "$WORK/ss-ng8n.txt"
run_lg "nginx 8k+nodelay off keep10 100k" keep10 "$NG_PORT8N" 32 --path /f100k.html
run_lg "nginx sndbuf=8k conn 100k" conn "$NG_PORT8" 32 --path /f100k.html
# The client acknowledging every segment at once: a stall that goes away then is the
# server's Nagle algorithm waiting for a delayed ACK, not its own work.
run_lg "kelvane keep10 100k quickack" keep10 "$KV_PORT" 32 --path /f100k.html --quickack 1
run_lg "nginx keep10 100k quickack" keep10 "$NG_PORT" 32 --path /f100k.html --quickack 1
echo "  send buffers during the point: kelvane $(send_buffers "$WORK/ss-kv.txt");"
echo "    nginx $(send_buffers "$WORK/ss-ng.txt"); nginx sndbuf=8k $(send_buffers "$WORK/ss-ng8.txt");" \
     "nginx sndbuf=8k with tcp_nodelay off $(send_buffers "$WORK/ss-ng8n.txt")"

stop_pid "$KV_PID"
stop_pid "$NG_PID"

# ---------------------------------------------------------------- table and ratios
echo
echo "== Results (${DUR}s per point)"
print_table

echo
echo "== Ratios kelvane / nginx (req/s); targets at 32 clients"
target_of() {  # the target for MODE SIZE
  if [[ $2 == 100k ]]; then echo 0.5; elif [[ $1 == conn ]]; then echo 0.8; else echo 0.5; fi
}
for size in 1k 100k; do
  for mode in conn keep10; do
    line=""
    for c in "${FILE_CLIENTS[@]}"; do
      line+=$(printf '  c=%-3s %6sx' "$c" "$(ratio "kelvane $mode $size c=$c" "nginx $mode $size c=$c")")
    done
    t=$(target_of "$mode" "$size")
    r32=$(ratio "kelvane $mode $size c=32" "nginx $mode $size c=32")
    printf '  %-5s %-7s%s   target >= %sx at c=32: %s\n' "$size" "$mode" "$line" "$t" "$(verdict "$r32" "$t")"
  done
done
printf '  1k    wrk      c=32  %6sx   (HTTP/1.1 with Connection: keep-alive)\n' \
  "$(ratio "kelvane wrk 1k c=32" "nginx wrk 1k c=32")"
echo
echo "== Send buffer experiment (100 kB, kept connections, 32 clients)"
n0="nginx keep10 100k (again) c=32"
printf '  nginx sndbuf=8k / nginx default:                  %6sx  (the 8 KiB SO_SNDBUF alone)\n' \
  "$(ratio "nginx sndbuf=8k keep10 100k c=32" "$n0")"
printf '  nginx tcp_nodelay off / nginx default:            %6sx  (Nagle alone)\n' \
  "$(ratio "nginx nodelay off keep10 100k c=32" "$n0")"
printf '  nginx sndbuf=8k + tcp_nodelay off / nginx default: %5sx  (both, as older kelvane builds had them)\n' \
  "$(ratio "nginx 8k+nodelay off keep10 100k c=32" "$n0")"
printf '  kelvane / nginx default:                          %6sx\n' \
  "$(ratio "kelvane keep10 100k (again) c=32" "$n0")"
printf '  kelvane / nginx sndbuf=8k + tcp_nodelay off:      %6sx  (kelvane against nginx set up alike)\n' \
  "$(ratio "kelvane keep10 100k (again) c=32" "nginx 8k+nodelay off keep10 100k c=32")"
printf '  p50: kelvane %s ms, nginx default %s ms, nginx sndbuf=8k + tcp_nodelay off %s ms\n' \
  "${P50["kelvane keep10 100k (again) c=32"]:-?}" "${P50[$n0]:-?}" "${P50["nginx 8k+nodelay off keep10 100k c=32"]:-?}"
printf '  with the client ACKing at once (TCP_QUICKACK): kelvane %s req/s (p50 %s ms), nginx %s req/s: ratio %sx\n' \
  "${RPS["kelvane keep10 100k quickack c=32"]:-?}" "${P50["kelvane keep10 100k quickack c=32"]:-?}" \
  "${RPS["nginx keep10 100k quickack c=32"]:-?}" "$(ratio "kelvane keep10 100k quickack c=32" "nginx keep10 100k quickack c=32")"
printf '  connection per request: nginx sndbuf=8k / nginx default %sx, kelvane / nginx sndbuf=8k %sx\n' \
  "$(ratio "nginx sndbuf=8k conn 100k c=32" "nginx conn 100k c=32")" \
  "$(ratio "kelvane conn 100k c=32" "nginx sndbuf=8k conn 100k c=32")"

echo
echo "Total time (file serving): $(($(date +%s) - START)) s"
