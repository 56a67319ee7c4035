"""What the Python benches share: the server under test, started in a fresh working
directory on the checkout's disk (its audit file is written where users run it, not on
a tmpfs /tmp), and the socket helpers."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def binary_from_args():
    """The server: the first argument, else $KELVANE_BIN, else build-bench/kelvane."""
    return os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
        "KELVANE_BIN", os.path.join(top, "build-bench", "kelvane")))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_all(c):
    """Everything the connection sends until it closes."""
    data = b""
    while True:
        b = c.recv(65536)
        if not b:
            return data
        data += b


def start(binary, filter_source, args=(), prefix="kvbench."):
    """Starts an HTTP server with the filter on a free port and waits until it waits for
    clients: (process, port, working directory)."""
    d = tempfile.mkdtemp(prefix=prefix, dir=top)
    port = free_port()
    with open(os.path.join(d, "KvFilter.%d" % port), "w") as f:
        f.write(filter_source)
    env = dict(os.environ, HOME=d, XDG_CONFIG_HOME=d + "/config")
    p = subprocess.Popen([binary, "HTTP", "PORT", str(port)] + list(args), cwd=d, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""
    deadline = time.monotonic() + 30
    while b"Waiting for clients" not in seen and time.monotonic() < deadline:
        seen += p.stdout.read1(4096)
    return p, port, d


def stop(p, d):
    """Ends the server if it still runs (Ctrl-Break) and removes its directory."""
    if p.poll() is None:
        p.send_signal(signal.SIGQUIT)
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(d, ignore_errors=True)
