#!/usr/bin/env python3
"""A paced HTTP load for the pool script: CLIENTS clients, each sending RATE
requests a second on a kept connection for DURATION seconds, every tenth a
POST. Each answer's body names the host that made it ("host=h1"). Prints one
summary line per figure, and the failures one by one.

  load.py URL CLIENTS RATE DURATION [START_FILE]

START_FILE, when given, gets the wall-clock time (seconds since the epoch)
at which the load's time 0 is, so the script can give its kill and restart
times on the same clock as the failures."""
import http.client
import re
import socket
import sys
import threading
import time
import urllib.parse

HOST_RE = re.compile(rb"host=(h\d+)")


def client(number, url, rate, duration, start, results, lock):
    u = urllib.parse.urlsplit(url)
    conn = None
    gap = 1.0 / rate
    i = 0
    while True:
        due = start + i * gap + number * gap / 4
        now = time.monotonic()
        if due - start >= duration:
            break
        if due > now:
            time.sleep(due - now)
        post = i % 10 == 9
        i += 1
        began = time.monotonic()
        outcome = None
        host = None
        status = 0
        try:
            if conn is None:
                conn = http.client.HTTPConnection(u.hostname, u.port, timeout=5)
            if post:
                conn.request("POST", "/post/%d/%d" % (number, i), body=b"x=1",
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
            else:
                conn.request("GET", "/get/%d/%d" % (number, i))
            r = conn.getresponse()
            body = r.read()
            status = r.status
            m = HOST_RE.search(body)
            host = m.group(1).decode() if m else None
            if status != 200:
                outcome = "status %d" % status
            if r.will_close:
                conn.close()
                conn = None
        except socket.timeout:
            outcome = "timeout"
        except (ConnectionError, http.client.HTTPException, OSError) as e:
            outcome = type(e).__name__
        if outcome is not None and conn is not None:
            conn.close()
            conn = None
        took = time.monotonic() - began
        with lock:
            results.append((began - start, "POST" if post else "GET", outcome, host, took))


def main():
    url, clients, rate, duration = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    start_file = sys.argv[5] if len(sys.argv) > 5 else None
    results, lock = [], threading.Lock()
    start = time.monotonic() + 0.1
    if start_file:
        with open(start_file, "w") as f:
            f.write("%.3f\n" % (time.time() + start - time.monotonic()))
    threads = [threading.Thread(target=client, args=(n, url, rate, duration, start, results, lock))
               for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = [r for r in results if r[2] is not None]
    hosts = {}
    for r in results:
        if r[2] is None and r[3]:
            hosts[r[3]] = hosts.get(r[3], 0) + 1
    took = sorted(r[4] for r in results if r[2] is None)

    def pct(p):
        return took[min(len(took) - 1, int(p * len(took)))] * 1000 if took else 0.0

    print("requests %d, failed %d (GET %d, POST %d)" % (
        len(results), len(failed), sum(1 for r in failed if r[1] == "GET"),
        sum(1 for r in failed if r[1] == "POST")))
    print("spread " + " / ".join("%s %d" % (h, hosts[h]) for h in sorted(hosts)))
    print("latency ms: p50 %.1f, p99 %.1f, max %.1f" % (pct(0.5), pct(0.99), took[-1] * 1000 if took else 0))
    for r in failed:
        print("  failed at %.2f s: %s %s after %.0f ms" % (r[0], r[1], r[2], r[4] * 1000))


if __name__ == "__main__":
    main()
