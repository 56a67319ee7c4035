#!/usr/bin/env bash
# Soak run: many concurrent mixed clients for a minute against the example web site
# (examples/http: its filter and site/, copied into a temporary working directory on the
# checkout's disk). The clients (loadgen --mode soak) mix HTTP/1.0 GETs, kept HTTP/1.1
# connections, HTTP/1.0 keep-alive connections, POSTs, 404s and resets, and check every
# answer against a reference answer. Prints the answers, the bad answers and failed
# requests (both must be 0), the audit file's A records against its C, N and L records
# (every accepted connection must have ended with one of them), and the server's RSS,
# threads and descriptors before, at the peak and after (they must come back).
# Not a test: it prints figures and verdicts, and fails nothing. See bench/README.md.
#
# Environment: KELVANE_BIN, BENCH_WORK (as bench/run.sh); SOAK_CLIENTS (200),
# SOAK_SECONDS (60), SOAK_SETTINGS (the settings string, see below), SOAK_RSS_SLACK_KB
# (16384: how far above its start RSS may stay after the run).

set -u
BENCH_TOOLS="taskset g++ ss"
source "$(dirname "$0")/lib.sh"
CLIENTS=${SOAK_CLIENTS:-200}
SECONDS_RUN=${SOAK_SECONDS:-60}
RSS_SLACK=${SOAK_RSS_SLACK_KB:-16384}
# The default settings but LIMITCLIENTS 1000 (so that all clients are served at once)
# and LIMITTIMEWAIT 30 (so that HTTP/1.0 keep-alive connections are kept too).
SETTINGS=${SOAK_SETTINGS:-"KelvaneW 3.00 PORT 1000 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 30"}
EXAMPLE=$ROOT/examples/http
KV_PORT_FILTER=$(ls "$EXAMPLE"/KvFilter.* | head -1)

echo "Server: $BIN ($(date -r "$BIN" '+%F %T')); source $(git -C "$ROOT" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"
echo "Soak: $CLIENTS clients for $SECONDS_RUN s against $EXAMPLE ($(basename "$KV_PORT_FILTER") as the filter)"
echo "Settings string: $SETTINGS"

KV_COPY="$EXAMPLE/site" KV_SETTINGS=$SETTINGS start_kelvane http "$(cat "$KV_PORT_FILTER")"
echo "kelvane on port $KV_PORT in $KV_DIR"
AUDIT=$KV_DIR/kvaudit.$KV_PORT

sample() { echo "$(rss_kb "$KV_PID") $(threads_of "$KV_PID") $(fds_of "$KV_PID")"; }
read -r rss0 thr0 fd0 <<<"$(sample)"

OUT=$WORK/soak-$KV_PORT.txt
"${CLI[@]}" "$LG" --mode soak --port "$KV_PORT" --clients "$CLIENTS" --duration "$SECONDS_RUN" \
  --timeout-ms 10000 --site "$KV_DIR/site" --seed "${SOAK_SEED:-$RANDOM}" >"$OUT" 2>&1 &
LG_PID=$!
PIDS+=("$LG_PID")
rssp=$rss0 thrp=$thr0 fdp=$fd0
for _ in $(seq 1 $(((SECONDS_RUN + 60) * 2))); do
  kill -0 "$LG_PID" 2>/dev/null || break
  read -r r t f <<<"$(sample)"
  ((r > rssp)) && rssp=$r
  ((t > thrp)) && thrp=$t
  ((f > fdp)) && fdp=$f
  sleep 0.5
done
stop_pid "$LG_PID"
sed -n '/^SOAK/p' "$OUT" | sed 's/^/  /'
res=$(grep '^RESULT' "$OUT")
[[ -n $res ]] || { echo "loadgen gave no result:"; cat "$OUT"; }
field() { sed -n "s/.* $1=\\([^ ]*\\).*/\\1/p" <<<"$res"; }

# After the run the pool gives idle Response threads back after two seconds (a few stay);
# the poller thread and its epoll descriptor, made at the first parked connection, stay
# for the life of the server. Wait for the counts to settle, at most 40 s.
settled=0
for i in $(seq 1 40); do
  sleep 1
  read -r rss1 thr1 fd1 <<<"$(sample)"
  if ((fd1 <= fd0 + 1 && thr1 <= thr0 + 9)); then settled=$i; break; fi
done
((settled)) || read -r rss1 thr1 fd1 <<<"$(sample)"
stop_pid "$KV_PID"

echo
echo "== Soak results ($CLIENTS clients, $(field seconds) s; load average now $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  requests by kind: $(field requests)"
echo "  answered: $(field answered) (whole answers checked), connections $(field connections)," \
     "resets sent $(field resets)"
echo "  bad answers: $(field bad)   (status, Content-Length or body not that of the reference answer)"
echo "  failed requests: $(field failed) ($(field failed_kinds))   (no whole answer: connect error, time-out, reset, cut)"
echo "  kept connections ended by the server before the next request: $(field kept_ended) (sent again on a new one)"
# Every accepted connection (A) must end with a C (answered), N (client gone) or L
# (halted) record of its transaction; L 0 records are about the server, not a connection.
read -r na nc nn nl ne missing orphan <<<"$(awk '
  $2 == "A" { a[$3] = 1; na++ }
  $2 == "C" { nc++; e[$3] = 1 }
  $2 == "N" { nn++; e[$3] = 1 }
  $2 == "L" && $3 != 0 { nl++; e[$3] = 1 }
  $2 == "E" { ne++ }
  END {
    for (t in a) if (!(t in e)) missing++
    for (t in e) if (!(t in a)) orphan++
    print na + 0, nc + 0, nn + 0, nl + 0, ne + 0, missing + 0, orphan + 0
  }' "$AUDIT")"
echo "  audit: A $na, C $nc, N $nn, L $nl (of connections), E $ne;" \
     "connections without C/N/L: $missing; C/N/L without A: $orphan"
echo "  RSS kB:      before $rss0, peak $rssp, after $rss1"
echo "  threads:     before $thr0, peak $thrp, after $thr1"
echo "  descriptors: before $fd0, peak $fdp, after $fd1"
((settled)) && echo "  (counts settled ${settled} s after the run)" || echo "  (counts had not settled 40 s after the run)"

ok() { [[ $1 == 0 ]] && echo "meets" || echo "BELOW"; }
echo
echo "== Verdicts"
echo "  bad answers 0:                  $(ok "$(field bad)")"
echo "  failed requests 0:              $(ok "$(field failed)")"
echo "  every A has its C, N or L:      $(ok $((missing + orphan)))"
echo "  descriptors back (before + the poller's): $(ok $((fd1 > fd0 + 1)))"
echo "  threads back (before + 8 kept + the poller): $(ok $((thr1 > thr0 + 9)))"
echo "  RSS back (within $RSS_SLACK kB):   $(ok $((rss1 > rss0 + RSS_SLACK)))"
