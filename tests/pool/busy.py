#!/usr/bin/env python3
"""Keeps hosts full for the pool script: CONNS clients per host, each
sending GET /slow (which the test's filter answers after WAIT SECONDS 1) on
a kept connection, one after the other, for DURATION seconds, straight to
the host (not through the balancer), from SOURCE. Prints the answers and
failures per host.

  busy.py SOURCE CONNS DURATION HOST:PORT..."""
import http.client
import sys
import threading
import time


def client(source, hostport, until, counts, lock):
    host, port = hostport.rsplit(":", 1)
    conn = None
    while time.monotonic() < until:
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, int(port), timeout=15,
                                                  source_address=(source, 0))
            conn.request("GET", "/slow")
            r = conn.getresponse()
            r.read()
            key = "answered" if r.status == 200 else "failed"
            if r.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            key = "failed"
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.1)
        with lock:
            counts[hostport][key] += 1


def main():
    source, conns, duration = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    hosts = sys.argv[4:]
    counts = {h: {"answered": 0, "failed": 0} for h in hosts}
    lock = threading.Lock()
    until = time.monotonic() + duration
    threads = [threading.Thread(target=client, args=(source, h, until, counts, lock))
               for h in hosts for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for h in hosts:
        print("%s answered %d failed %d" % (h, counts[h]["answered"], counts[h]["failed"]))


if __name__ == "__main__":
    main()
