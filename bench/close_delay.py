#!/usr/bin/env python3
"""How long a close takes: starts build-bench/kelvane (or $KELVANE_BIN, or the first
argument) in a temporary working directory on the checkout's disk and measures, over
N runs (default 5, or the second argument), the time from SIGTERM to the process's
exit when it is idle, the time from the last answer to the exit when a request was in
flight at SIGTERM (and when idle but for a kept connection), and how soon after SIGTERM a new connection is refused."""
import errno
import shutil
import signal
import socket
import sys
import time

import kvbench

binary = kvbench.binary_from_args()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def refused_after(port, since, limit_s=2.0):
    """Seconds from since until a connect to port is refused."""
    while time.monotonic() - since < limit_s:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=0.2)
            s.close()
        except OSError as e:
            if e.errno == errno.ECONNREFUSED:
                return time.monotonic() - since
        time.sleep(0.0005)
    return None


def ms(x):
    return "-" if x is None else "%.1f" % (x * 1000)


idle, kept, after, refused = [], [], [], []
for _ in range(runs):
    p, port, d = kvbench.start(binary, "return 'STRING ok'\n")
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
    kvbench.read_all(c)
    time.sleep(0.3)
    t = time.monotonic()
    p.send_signal(signal.SIGTERM)
    p.wait()
    idle.append(time.monotonic() - t)
    shutil.rmtree(d, ignore_errors=True)

    # Idle but for a kept connection between requests, as a balancer holds.
    p, port, d = kvbench.start(binary, "return 'STRING ok'\n")
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    c.recv(65536)
    time.sleep(0.3)
    t = time.monotonic()
    p.send_signal(signal.SIGTERM)
    p.wait()
    kept.append(time.monotonic() - t)
    c.close()
    shutil.rmtree(d, ignore_errors=True)

    p, port, d = kvbench.start(binary, "'WAIT SECONDS 0.5'\nreturn 'STRING done'\n")
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
    time.sleep(0.2)
    t = time.monotonic()
    p.send_signal(signal.SIGTERM)
    refused.append(refused_after(port, t))
    kvbench.read_all(c)
    t = time.monotonic()
    p.wait()
    after.append(time.monotonic() - t)
    shutil.rmtree(d, ignore_errors=True)

print("runs: %d, binary: %s" % (runs, binary))
print("exit after SIGTERM, idle (ms):                 " + " ".join(ms(x) for x in idle))
print("exit after SIGTERM, one kept connection (ms):  " + " ".join(ms(x) for x in kept))
print("exit after the last answer (ms):               " + " ".join(ms(x) for x in after))
print("new connection refused after SIGTERM (ms):     " + " ".join(ms(x) for x in refused))
