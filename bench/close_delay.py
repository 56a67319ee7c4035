#!/usr/bin/env python3
"""How long a close takes: starts build-bench/kelvane (or $KELVANE_BIN, or the first
argument) in a temporary working directory on the checkout's disk and measures, over
N runs (default 5, or the second argument), the time from SIGTERM to the process's
exit when it is idle, the time from the last answer to the exit when a request was in
flight at SIGTERM (and when idle but for a kept connection), and how soon after SIGTERM a new connection is refused."""
import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
    "KELVANE_BIN", os.path.join(top, "build-bench", "kelvane")))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(filter_source):
    d = tempfile.mkdtemp(prefix="kvclose.", dir=top)
    port = free_port()
    with open(os.path.join(d, "KvFilter.%d" % port), "w") as f:
        f.write(filter_source)
    env = dict(os.environ, HOME=d, XDG_CONFIG_HOME=d + "/config")
    p = subprocess.Popen([binary, "HTTP", "PORT", str(port)], cwd=d, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""
    deadline = time.monotonic() + 30
    while b"Waiting for clients" not in seen and time.monotonic() < deadline:
        seen += p.stdout.read1(4096)
    return p, port, d


def answer(c):
    data = b""
    while True:
        b = c.recv(65536)
        if not b:
            return data
        data += b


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
    p, port, d = start("return 'STRING ok'\n")
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
    answer(c)
    time.sleep(0.3)
    t = time.monotonic()
    p.send_signal(signal.SIGTERM)
    p.wait()
    idle.append(time.monotonic() - t)
    shutil.rmtree(d, ignore_errors=True)

    # Idle but for a kept connection between requests, as a balancer holds.
    p, port, d = start("return 'STRING ok'\n")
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

    p, port, d = start("'WAIT SECONDS 0.5'\nreturn 'STRING done'\n")
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
    time.sleep(0.2)
    t = time.monotonic()
    p.send_signal(signal.SIGTERM)
    refused.append(refused_after(port, t))
    answer(c)
    t = time.monotonic()
    p.wait()
    after.append(time.monotonic() - t)
    shutil.rmtree(d, ignore_errors=True)

print("runs: %d, binary: %s" % (runs, binary))
print("exit after SIGTERM, idle (ms):                 " + " ".join(ms(x) for x in idle))
print("exit after SIGTERM, one kept connection (ms):  " + " ".join(ms(x) for x in kept))
print("exit after the last answer (ms):               " + " ".join(ms(x) for x in after))
print("new connection refused after SIGTERM (ms):     " + " ".join(ms(x) for x in refused))
