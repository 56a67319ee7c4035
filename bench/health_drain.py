#!/usr/bin/env python3
"""Health answers and the drain: starts build-bench/kelvane (or $KELVANE_BIN, or the first
argument) in a temporary working directory on the checkout's disk with HEALTH /healthz and
measures health answers a second (new connections, and one kept connection) on an idle
server and while every place of LIMITCLIENTS 20 is taken by slow requests with more
waiting; then, with DRAIN 2, how soon after SIGTERM the health answer is 503, the exit's
time after SIGTERM when idle, and after a second SIGTERM."""
import signal
import socket
import time

import kvbench

binary = kvbench.binary_from_args()
SECONDS = 3
FILTER = ("parse arg , , sel\n"
          "if sel = 'slow' then 'WAIT SECONDS 30'\n"
          "return 'STRING ok'\n")
CHECK = b"GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n"
CHECK_CLOSE = b"GET /healthz HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"


def start(args):
    return kvbench.start(binary, FILTER, ["HEALTH", "/healthz"] + args, prefix="kvhealth.")


stop = kvbench.stop


def one_check(port):
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    c.sendall(CHECK_CLOSE)
    data = kvbench.read_all(c)
    c.close()
    return data


def rate(port):
    """Health answers a second: on new connections, then on one kept connection."""
    n, end = 0, time.monotonic() + SECONDS
    while time.monotonic() < end:
        n += one_check(port).startswith(b"HTTP/1.1 200 OK")
    fresh = n / SECONDS
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    n, end = 0, time.monotonic() + SECONDS
    while time.monotonic() < end:
        c.sendall(CHECK)
        data = b""
        while not data.endswith(b"ok\n"):
            data += c.recv(4096)
        n += 1
    c.close()
    return fresh, n / SECONDS


def main():
    p, port, d = start(["SET", "LIMITCLIENTS=20"])
    try:
        fresh, kept = rate(port)
        print("idle:          %7.0f health answers/s (new connections), %7.0f/s (one kept)"
              % (fresh, kept))
        slow = []
        for _ in range(25):  # 20 take every place, 5 wait for one
            c = socket.create_connection(("127.0.0.1", port), timeout=40)
            c.sendall(b"GET /slow HTTP/1.0\r\n\r\n")
            slow.append(c)
        time.sleep(1)
        fresh, kept = rate(port)
        print("all 20 taken:  %7.0f health answers/s (new connections), %7.0f/s (one kept)"
              % (fresh, kept))
        for c in slow:
            c.close()
    finally:
        stop(p, d)

    p, port, d = start(["DRAIN", "2"])
    try:
        sent = time.monotonic()
        p.send_signal(signal.SIGTERM)
        while b" 503 " not in one_check(port):
            pass
        print("DRAIN 2: health 503 %.1f ms after SIGTERM" % ((time.monotonic() - sent) * 1000))
        p.wait(30)
        print("DRAIN 2, idle: exit %.0f ms after SIGTERM" % ((time.monotonic() - sent) * 1000))
    finally:
        stop(p, d)

    p, port, d = start(["DRAIN", "60"])
    try:
        p.send_signal(signal.SIGTERM)
        while b" 503 " not in one_check(port):
            pass
        sent = time.monotonic()
        p.send_signal(signal.SIGTERM)
        p.wait(30)
        print("DRAIN 60, second SIGTERM: exit %.0f ms after it"
              % ((time.monotonic() - sent) * 1000))
    finally:
        stop(p, d)


main()
