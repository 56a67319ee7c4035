#!/usr/bin/env bash
# A pool of three Kelvane hosts behind a balancer, as docs/pool.md sets it
# up: three network namespaces (one veth each on a bridge), one server per
# host on :8080 whose filter answers its host's name, HAProxy and then nginx
# in front, and a paced load (tests/pool/load.py) through each. Prints, per
# balancer: the spread over the three hosts, a kill -9 of a host under load,
# a SIGTERM of a host under load, a rolling restart of the three, and the
# hosts kept full (25 one-second requests each, straight to the host, over
# LIMITCLIENTS 20) under the same load: failed requests, latency, for
# HAProxy when it saw a host go down and come back and how many hosts were
# down at once, and the access logs' lines against the answers.
#
#   tests/pool/pool.sh              # 4 clients x 25 req/s x 30 s per case
#   POOL_DURATION=6 tests/pool/pool.sh
#
# Needs root (ip netns); where namespaces cannot be made it says so and exits
# 0 (skipped). A balancer that is not installed (haproxy, nginx) is skipped
# the same way. It stops every process it started and removes the
# namespaces and the bridge it made.
#
# Environment:
#   KELVANE_BIN      the server (build/kelvane of the checkout)
#   POOL_DURATION    seconds of load per case (30)
#   POOL_CLIENTS     clients (4); POOL_RATE requests a second each (25)
#   POOL_NET         the first three octets of the pool's /24 (10.231.0);
#                    the balancers' side is .1, the hosts .11 to .13
#   POOL_BALANCERS   which to run ("haproxy nginx")
#   POOL_CASES       which cases ("spread kill-9 sigterm rolling busy")
#   POOL_LIMITCLIENTS  each host's LIMITCLIENTS (20, SET on its command line)
#   POOL_BUSY        the busy case's slow requests per host (25)
#   POOL_HANDED=1    each host's socket held as a socket unit holds it
#                    (tests/pool/hold_socket.py): the server is handed it, and
#                    a restart refuses nobody
#   POOL_KEEP=1      keep the working directory (consoles, audit files, configs)
#   POOL_FAIL_ON     cases ("spread kill-9 sigterm rolling busy") that make the
#                    script exit 1 when a request failed in them (busy: when
#                    HAProxy saw every host down at once); none by default:
#                    it prints figures only
# The server's pool features, all on by default as docs/pool.md sets them;
# each variable set empty switches one off, for comparison (the words are
# passed to every host's command line, the balancers' lines follow):
#   POOL_HEALTH=/healthz   HEALTH path: the balancers check it; empty, they
#                          check /health, which the filter answers
#   POOL_PROXY=1           PROXY <HAProxy's address>; HAProxy sends
#                          send-proxy-v2 (check-send-proxy)
#   POOL_REALIP=1          REALIP <nginx's address>; nginx sends X-Forwarded-For
#   POOL_DRAIN=3           DRAIN 3 (a SIGTERM drains before the close)
#   POOL_ACCESSLOG=1       ACCESSLOG access.log; the lines are counted
#   POOL_MAXCONN=16        HAProxy's maxconn per server (below LIMITCLIENTS)
#   POOL_NGINX_POST=non_idempotent  nginx sends a POST that failed on one
#                          host to the next one too
#   POOL_HAPROXY_POST=     "disable-l7-retry": HAProxy retries a POST only
#                          when its connection could not be made
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/pool
bin=${KELVANE_BIN:-$top/build/kelvane}
duration=${POOL_DURATION:-30}
clients=${POOL_CLIENTS:-4}
rate=${POOL_RATE:-25}
net=${POOL_NET:-10.231.0}
balancers=${POOL_BALANCERS:-haproxy nginx}
cases=${POOL_CASES:-spread kill-9 sigterm rolling busy}
handed=${POOL_HANDED:-}
limitclients=${POOL_LIMITCLIENTS:-20}
busy=${POOL_BUSY:-25}
POOL_HEALTH=${POOL_HEALTH-/healthz}
POOL_PROXY=${POOL_PROXY-1}
POOL_REALIP=${POOL_REALIP-1}
POOL_DRAIN=${POOL_DRAIN-3}
POOL_ACCESSLOG=${POOL_ACCESSLOG-1}
POOL_MAXCONN=${POOL_MAXCONN-16}
# The balancers' side of the bridge has three addresses: HAProxy connects
# from .1 (the server's PROXY peer), nginx from .3 (its REALIP peer), and
# the script's own direct clients (start checks, the busy case) from .2,
# which is neither.
gateway=$net.1
direct=$net.2
nginx_from=$net.3

skip() {
  echo "pool: skipped: $*"
  exit 0
}

[ -x "$bin" ] || { echo "pool: no server at $bin (build it first)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root (ip netns)"
command -v ip >/dev/null || skip "ip (iproute2) is missing"
command -v python3 >/dev/null || skip "python3 is missing (the load generator)"
tag=kvp$$
ip netns add "${tag}probe" 2>/dev/null || skip "network namespaces cannot be made here"
ip netns del "${tag}probe"

work=$(mktemp -d /tmp/kelvane-pool-XXXXXX)
declare -A host_pid=()
failures=()
log_mismatch=()

# Ends what is left of the script's processes: those in the hosts'
# namespaces (servers, holders), and its own background jobs still running
# (balancers, loads, watchers; with SIGTERM, so that nginx ends its
# workers). Never a pid remembered from earlier: it may be another
# process's by now.
cleanup() {
  set +e
  local p i
  {
    for i in 1 2 3; do
      for p in $(ip netns pids "${tag}h$i"); do kill -9 "$p"; done
    done
    for p in $(jobs -pr); do kill "$p"; done
    wait
  } 2>/dev/null
  for i in 1 2 3; do ip netns del "${tag}h$i" 2>/dev/null; done
  ip link del "${tag}b" 2>/dev/null
  if [ -n "${POOL_KEEP:-}" ]; then echo "pool: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The hosts: a bridge on the balancers' side, a namespace per host.
ip link add "${tag}b" type bridge
ip addr add "$gateway/24" dev "${tag}b"
ip addr add "$direct/24" dev "${tag}b"
ip addr add "$nginx_from/24" dev "${tag}b"
ip link set "${tag}b" up
for i in 1 2 3; do
  ns=${tag}h$i
  ip netns add "$ns"
  ip link add "${tag}v$i" type veth peer name eth0 netns "$ns"
  ip link set "${tag}v$i" master "${tag}b" up
  ip -n "$ns" addr add "$net.1$i/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
done

# The server's words for the features switched on.
kv_words=(SET "LIMITCLIENTS=$limitclients")
[ -n "${POOL_HEALTH:-}" ] && kv_words+=(HEALTH "$POOL_HEALTH")
[ -n "${POOL_PROXY:-}" ] && kv_words+=(PROXY "$gateway")
[ -n "${POOL_REALIP:-}" ] && kv_words+=(REALIP "$nginx_from")
[ -n "${POOL_DRAIN:-}" ] && kv_words+=(DRAIN "$POOL_DRAIN")
[ -n "${POOL_ACCESSLOG:-}" ] && kv_words+=(ACCESSLOG access.log)
health=${POOL_HEALTH:-/health}

for i in 1 2 3; do
  mkdir -p "$work/h$i"
  cat >"$work/h$i/KvFilter.8080" <<'REXX'
/* A pool host: answers its name; /health is the balancers' check without
   HEALTH, /slow a request that takes a second. */
parse arg source, request, selector
host = value('POOL_HOST', , 'ENVIRONMENT')
if selector = 'health' then return 'STRING ok'
if selector = 'slow' then 'WAIT SECONDS 1'
return 'STRING host='host
REXX
done

# Host i's server process.
server_pid() {
  if [ -n "$handed" ]; then cat "$work/h$1/kelvane.pid"; else echo "${host_pid[$1]}"; fi
}

# Waits (10 s at most) until host i's server answers its health check.
wait_serving() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 --interface "$direct" "http://$net.1$1:8080$health" && return 0
    sleep 0.1
  done
  echo "pool: host h$1 did not start:" >&2
  cat "$work/h$1/console.txt" >&2
  exit 1
}

# Starts host i's server (with POOL_HANDED, its socket's holder the first
# time, which starts the server; afterwards the holder starts it again) and
# waits until it serves.
start_host() {
  local i=$1 dir=$work/h$1
  if [ -n "$handed" ] && [ -n "${host_pid[$i]:-}" ]; then
    local old
    old=$(server_pid "$i")
    kill -USR1 "${host_pid[$i]}"
    for _ in $(seq 1 100); do [ "$(server_pid "$i")" != "$old" ] && break; sleep 0.05; done
    wait_serving "$i"
    return 0
  fi
  local holder=()
  [ -n "$handed" ] && holder=(python3 "$here/hold_socket.py" 0.0.0.0 8080 "$dir/kelvane.pid" --)
  (cd "$dir" && exec ip netns exec "${tag}h$i" env HOME="$dir" XDG_CONFIG_HOME="$dir/config" \
     POOL_HOST="h$i" TZ=:/etc/localtime "${holder[@]}" "$bin" http port 8080 "${kv_words[@]}" \
     >>"$dir/console.txt" 2>&1) &
  host_pid[$i]=$!
  wait_serving "$i"
}

# Sends signal $2 to host i's server and waits (15 s at most, then kills it)
# until it has ended. Its own child is reaped at once, so the shell says
# nothing of its signal; a holder's child is the holder's to reap.
stop_host() {
  local i=$1 pid guard
  pid=$(server_pid "$i")
  kill -"$2" "$pid"
  (sleep 15 && kill -9 "$pid" 2>/dev/null && echo "pool: host h$i did not end within 15 s" >&2) &
  guard=$!
  if [ -n "$handed" ]; then
    while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
  else
    { wait "$pid"; } 2>/dev/null || true
  fi
  { kill "$guard" && wait "$guard"; } 2>/dev/null || true
}

# Restarts host i's server as "systemctl restart" does: SIGTERM, its end,
# a new start; with POOL_HANDED its holder does it, on the same socket.
restart_host() {
  local i=$1
  if [ -n "$handed" ]; then
    local old
    old=$(server_pid "$i")
    kill -HUP "${host_pid[$i]}"
    for _ in $(seq 1 300); do [ "$(server_pid "$i")" != "$old" ] && break; sleep 0.05; done
    wait_serving "$i"
  else
    stop_host "$i" TERM
    start_host "$i"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

for i in 1 2 3; do start_host "$i"; done
echo "pool: three hosts on $net.11-13:8080 (server words: ${kv_words[*]:-none}), health check $health${handed:+, each on a handed socket}"
echo "pool: load $clients clients x $rate req/s x $duration s per case; working directory on $(findmnt -n -o FSTYPE,SOURCE -T "$work" 2>/dev/null || echo '?')"

haproxy_config() {
  local port=$1 server_opts="check inter 1s fall 2 rise 2" check_line="option httpchk GET $health"
  [ -n "${POOL_PROXY:-}" ] && server_opts+=" send-proxy-v2 check-send-proxy"
  [ -n "${POOL_MAXCONN:-}" ] && server_opts+=" maxconn $POOL_MAXCONN"
  local post_line="# POSTs retried as any request"
  [ -n "${POOL_HAPROXY_POST:-}" ] && post_line="http-request disable-l7-retry if METH_POST"
  cat <<EOF
global
    stats socket $work/haproxy.sock mode 600 level admin
    maxconn 4000
defaults
    mode http
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout check 2s
    retries 2
    option redispatch
    retry-on conn-failure empty-response
    http-reuse always
frontend pool
    bind 127.0.0.1:$port
    default_backend kelvane
backend kelvane
    balance roundrobin
    source $gateway
    $check_line
    http-check expect status 200
    $post_line
    server h1 $net.11:8080 $server_opts
    server h2 $net.12:8080 $server_opts
    server h3 $net.13:8080 $server_opts
EOF
}

nginx_config() {
  local port=$1 forwarded=""
  # nginx's own variable, written as it is.
  # shellcheck disable=SC2016
  [ -n "${POOL_REALIP:-}" ] &&
    forwarded='proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;'
  cat <<EOF
daemon off;
worker_processes 1;
user root;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    log_format up "\$status \$upstream_addr \$upstream_status \$upstream_response_time \$msec";
    access_log $work/nginx-up.log up;
    client_body_temp_path $work/nginx-body;
    proxy_temp_path $work/nginx-proxy;
    fastcgi_temp_path $work/nginx-fastcgi;
    uwsgi_temp_path $work/nginx-uwsgi;
    scgi_temp_path $work/nginx-scgi;
    upstream kelvane {
        server $net.11:8080;
        server $net.12:8080;
        server $net.13:8080;
        keepalive 16;
        keepalive_timeout 10s;
    }
    server {
        listen 127.0.0.1:$port;
        location / {
            proxy_pass http://kelvane;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
            $forwarded
            proxy_next_upstream error timeout http_502 http_503 ${POOL_NGINX_POST-non_idempotent};
            proxy_connect_timeout 1s;
            proxy_bind $nginx_from;
        }
    }
}
EOF
}

# The kept connections from the balancer on each host now.
connections() {
  local i out=""
  for i in 1 2 3; do
    out+="h$i $(ip netns exec "${tag}h$i" ss -Htn state established "( sport = :8080 and ( dst $gateway or dst $nginx_from ) )" | wc -l) "
  done
  echo "$out"
}

# Lines in host i's access log now (0 without ACCESSLOG).
log_lines() {
  if [ -n "${POOL_ACCESSLOG:-}" ]; then cat "$work/h$1"/access.log* 2>/dev/null | wc -l; else echo 0; fi
}

# One case of load through url: $1 name (spread, kill-9, sigterm, rolling,
# busy), $2 url, $3 balancer. kill-9 and sigterm stop a host a third into
# the load and start it again at two thirds; rolling restarts the three
# hosts one after the other, a fifth of the load apart (2.5 s at least, so
# that HAProxy has seen the last one come back; the load lasts until the
# third is back); busy keeps every host full with slow requests straight
# to it for the whole load.
run_case() {
  local name=$1 url=$2 balancer=$3 watcher="" busy_pid="" i
  local out=$work/$balancer-$name
  local -a before=()
  for i in 1 2 3; do before[i]=$(log_lines "$i"); done
  local third gap length=$duration
  third=$(python3 -c "print($duration / 3)")
  gap=$(python3 -c "print(max($duration / 5, 2.5))")
  [ "$name" = rolling ] &&
    length=$(python3 -c "print(max($duration, 3 * ($gap + ${POOL_DRAIN:-0} + 1.5) + 2))")
  if [ "$balancer" = haproxy ]; then
    python3 "$here/watch_haproxy.py" "$work/haproxy.sock" kelvane >"$out.watch" &
    watcher=$!
  fi
  if [ "$name" = busy ]; then
    python3 "$here/busy.py" "$direct" "$busy" "$duration" "$net.11:8080" "$net.12:8080" "$net.13:8080" \
      >"$out.busy" &
    busy_pid=$!
    sleep 0.5
  fi
  python3 "$here/load.py" "$url" "$clients" "$rate" "$length" "$out.start" >"$out.load" &
  local load=$!
  : >"$out.times"
  case $name in
    spread | busy)
      sleep "$third"
      echo "$(date +%s.%N) kept connections from the balancer: $(connections)" >>"$out.times"
      ;;
    kill-9 | sigterm)
      local victim=2 signal=KILL
      [ "$name" = sigterm ] && victim=3 signal=TERM
      sleep "$third"
      echo "$(date +%s.%N) $signal of h$victim" >>"$out.times"
      stop_host "$victim" "$signal"
      echo "$(date +%s.%N) h$victim ended" >>"$out.times"
      sleep "$third"
      start_host "$victim"
      echo "$(date +%s.%N) h$victim serves again" >>"$out.times"
      ;;
    rolling)
      for i in 1 2 3; do
        sleep "$gap"
        echo "$(date +%s.%N) restart of h$i" >>"$out.times"
        restart_host "$i"
        echo "$(date +%s.%N) h$i serves again" >>"$out.times"
      done
      ;;
  esac
  wait "$load" || true
  [ -n "$busy_pid" ] && { wait "$busy_pid" || true; }
  local down_max=""
  if [ -n "$watcher" ]; then
    sleep 0.2
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    # The first line per server is its status at the start.
    awk 'seen[$2]++ { $1 = $1 " haproxy: " $2; $2 = ""; print }' "$out.watch" >>"$out.times"
    # A server counts as down from "DOWN" (or "DOWN 1/2") until "UP".
    down_max=$(awk '{ d = ($3 == "DOWN"); n += d - (down[$2] + 0); down[$2] = d; if (n > m) m = n }
                    END { print m + 0 }' "$out.watch")
  fi
  echo "$balancer, $name:"
  sed 's/^/  /' "$out.load"
  [ -n "$busy_pid" ] && sed 's/^/  slow requests straight to /' "$out.busy"
  [ -n "$down_max" ] && echo "  hosts down at once in HAProxy, at most: $down_max"
  # Times on the load's clock (seconds since its start), in order.
  sort -n "$out.times" | awk -v t0="$(cat "$out.start")" \
    '{ at = $1 - t0; $1 = ""; printf "  at %.2f s:%s\n", at, $0 }'
  local failed
  failed=$(sed -n 's/^requests [0-9]*, failed \([0-9]*\).*/\1/p' "$out.load")
  # Every host back up in the balancer before the next case, and every
  # access-log line on disk (within a second).
  sleep 3
  if [ -n "${POOL_ACCESSLOG:-}" ]; then
    local line="" sum_lines=0 sum_answers=0 n answers slow
    for i in 1 2 3; do
      n=$(($(log_lines "$i") - before[i]))
      answers=$(sed -n "s/^spread .*h$i \([0-9]*\).*/\1/p" "$out.load")
      slow=0
      [ -n "$busy_pid" ] && slow=$(sed -n "s/^$net.1$i:8080 answered \([0-9]*\).*/\1/p" "$out.busy")
      answers=$((${answers:-0} + ${slow:-0}))
      line+=" h$i $n/$answers"
      sum_lines=$((sum_lines + n))
      sum_answers=$((sum_answers + answers))
    done
    echo "  access-log lines / answers:$line, in all $sum_lines/$sum_answers"
    [ "$sum_lines" -eq "$sum_answers" ] || log_mismatch+=("$balancer $name: $sum_lines lines for $sum_answers answers")
  fi
  case " ${POOL_FAIL_ON:-} " in
    *" $name "*)
      if [ "$name" = busy ]; then
        [ "${down_max:-0}" -lt 3 ] || failures+=("$balancer busy: all three hosts down at once")
      else
        [ "${failed:-1}" -eq 0 ] || failures+=("$balancer $name: $failed failed")
      fi
      ;;
  esac
}

for balancer in $balancers; do
  if ! command -v "$balancer" >/dev/null; then
    echo "pool: $balancer skipped: not installed (Debian package $balancer)"
    continue
  fi
  port=$(free_port)
  case $balancer in
    haproxy)
      haproxy_config "$port" >"$work/haproxy.cfg"
      haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
      ;;
    nginx)
      nginx_config "$port" >"$work/nginx.conf"
      nginx -p "$work" -c "$work/nginx.conf" >"$work/nginx.log" 2>&1 &
      ;;
  esac
  bpid=$!
  for _ in $(seq 1 50); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break
    sleep 0.2
  done
  # HAProxy counts a host up after two good checks.
  sleep 2.5
  url=http://127.0.0.1:$port/
  for c in $cases; do run_case "$c" "$url" "$balancer"; done
  kill "$bpid" 2>/dev/null || true
  wait "$bpid" 2>/dev/null || true
done

if [ -n "${POOL_ACCESSLOG:-}" ]; then
  total=0 own=0
  for i in 1 2 3; do
    n=$(cat "$work/h$i"/access.log* 2>/dev/null | wc -l)
    echo "pool: h$i access log: $n lines"
    total=$((total + n))
    # The load's own address (through either balancer), or the direct
    # clients' of the busy case.
    own=$((own + $(cat "$work/h$i"/access.log* 2>/dev/null | grep -c -E "^(127\.0\.0\.1|${direct//./\\.}) " || true)))
  done
  echo "pool: access log lines in all: $total, $own of them with the client's own address"
  if [ ${#log_mismatch[@]} -gt 0 ]; then
    printf 'pool: access log short: %s\n' "${log_mismatch[@]}"
  fi
fi

if [ ${#failures[@]} -gt 0 ]; then
  printf 'pool: FAILED: %s\n' "${failures[@]}"
  exit 1
fi
