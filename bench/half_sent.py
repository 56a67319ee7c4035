#!/usr/bin/env python3
"""Half-sent requests held at once: starts build-bench/kelvane (or $KELVANE_BIN) with
LIMITCLIENTS 20000 in a temporary working directory on the checkout's disk, opens
N connections (default 5000, or the first argument) that each send part of a request
(a byte, part of the request line, a whole line, part of the header, by turns), and
prints the server's threads and RSS before and while they are held, with the RSS per
connection. Then it completes every request and counts the answers (all must be
answered). Not a test: it prints figures. Usage: bench/half_sent.py [connections]"""
import os, resource, shutil, socket, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = os.environ.get("KELVANE_BIN", os.path.join(root, "build-bench", "kelvane"))
if not os.path.exists(binary):
    binary = os.path.join(root, "build", "kelvane")
n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1000), hard))

def figure(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return -1

s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
work = tempfile.mkdtemp(prefix="kv-half-", dir=root)
store = os.path.join(work, "config", "Quorvan", "Kelvane", str(port))
os.makedirs(store)
with open(os.path.join(store, "Settings"), "w") as f:
    f.write(f"KelvaneW 3.00 {port} 20000 75 0 1011111110 1200 600 600 1110100 5 10 50 5 100 333 30")
with open(os.path.join(work, f"KvFilter.{port}"), "w") as f:
    f.write("parse arg , , sel\nanswer = '['sel']'\n'VAR TYPE text/plain NAME answer'\n")
env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
server = subprocess.Popen([binary, "http", "port", str(port)], cwd=work, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close(); break
        except OSError:
            time.sleep(0.1)
    time.sleep(0.5)
    full = b"GET /half HTTP/1.1\r\nHost: x\r\nX-A: b"
    halves = [b"G", b"GET /half", b"GET /half HTTP/1.1\r\n", full]
    thr0, rss0 = figure(server.pid, "Threads:"), figure(server.pid, "VmRSS:")
    print(f"file system: {subprocess.run(['stat', '-f', '-c', '%T', work], capture_output=True, text=True).stdout.strip()}")
    print(f"before: {thr0} threads, RSS {rss0} kB")
    conns = []
    for i in range(n):
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(halves[i % 4])
        conns.append(c)
    time.sleep(3)
    thr1, rss1 = figure(server.pid, "Threads:"), figure(server.pid, "VmRSS:")
    print(f"{n} half-sent requests held: {thr1} threads, RSS {rss1} kB, "
          f"{(rss1 - rss0) * 1024 / n / 1024:.1f} kB per connection")
    for i, c in enumerate(conns):
        c.sendall(full[len(halves[i % 4]):] + b"\r\nConnection: close\r\n\r\n")
    answered = 0
    for c in conns:
        c.settimeout(20)
        data = b""
        try:
            while True:
                got = c.recv(4096)
                if not got: break
                data += got
        except OSError:
            pass
        answered += data.endswith(b"[half]")
        c.close()
    thr2 = figure(server.pid, "Threads:")
    print(f"answered {answered} of {n}; {thr2} threads once answered")
finally:
    server.send_signal(2)
    try:
        server.wait(20)
    except subprocess.TimeoutExpired:
        server.kill()
    shutil.rmtree(work, ignore_errors=True)
