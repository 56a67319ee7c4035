#!/usr/bin/env python3
"""Memory over reloads: starts the server with a large filter (about 186 kB
of clauses, as a big site's filter), asks for N reloads with SIGUSR1 (each
waited for on the console, a request served after each tenth) and prints
the server's RSS before, during and after. Then the same with the file
changed on disk (each change read by the Watchdog's own check).

    bench/reload_memory.py build/kelvane 300 [filter-kB]

A reload must not grow the process: the figures after the reloads should
be those after the first few."""
import os, select, signal, socket, subprocess, sys, tempfile, time

import kvbench


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def big_filter(kb):
    # Many small routines and a long SELECT: tokenising it is real work.
    parts = ["parse arg , , sel\n", "select\n"]
    i = 0
    body = []
    while sum(map(len, parts)) + sum(map(len, body)) < kb * 1024:
        parts.append(f"  when sel = 'p{i}' then return 'STRING page {i}' r{i}(sel)\n")
        body.append(f"r{i}: procedure\n  parse arg s\n  x.{i} = s || '{i}'\n"
                    f"  do j = 1 to 3; x.{i} = x.{i} || j; end\n  return length(x.{i})\n")
        i += 1
    parts.append("  otherwise return 'STRING one'\nend\nreturn ''\n")
    return "".join(parts) + "".join(body)


class Server:
    def __init__(self, binary, source):
        # On the checkout's disk, where users run it.
        self.dir = tempfile.mkdtemp(prefix="kv-reload-mem-", dir=kvbench.top)
        self.port = kvbench.free_port()
        self.path = f"{self.dir}/KvFilter.{self.port}"
        with open(self.path, "w") as f:
            f.write(source)
        env = dict(os.environ, HOME=self.dir, XDG_CONFIG_HOME=f"{self.dir}/config")
        self.p = subprocess.Popen([binary, "http", "port", str(self.port)], cwd=self.dir,
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = b""
        self.wait_for(b"Waiting for clients", 30)

    def wait_for(self, text, seconds, count=1):
        end = time.time() + seconds
        while self.out.count(text) < count and time.time() < end:
            r, _, _ = select.select([self.p.stdout], [], [], 0.2)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.out += chunk
        return self.out.count(text) >= count

    def get(self, sel):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        c.sendall(f"GET /{sel} HTTP/1.0\r\n\r\n".encode())
        data = kvbench.read_all(c)
        c.close()
        return data

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(30)
        subprocess.run(["rm", "-rf", self.dir])


def signal_reloads(s, n):
    marks = {}
    for i in range(1, n + 1):
        s.p.send_signal(signal.SIGUSR1)
        if not s.wait_for(b"Reload: filter", 60, i):
            print(f"  reload {i} not seen on the console")
            return marks
        if i % 10 == 0 and b"page 1" not in s.get("p1"):
            print(f"  after reload {i}: a wrong answer")
        if i in (1, 5, 10, 50, 100, 200, 300, 500, 1000) or i == n:
            marks[i] = rss_kb(s.p.pid)
    return marks


def main():
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    kb = int(sys.argv[3]) if len(sys.argv) > 3 else 186
    source = big_filter(kb)
    s = Server(binary, source)
    s.get("p1")
    before = rss_kb(s.p.pid)
    print(f"filter {len(source) / 1024:.0f} kB; RSS after start and one request: {before} kB")
    t = time.time()
    marks = signal_reloads(s, n)
    print(f"{n} SIGUSR1 reloads in {time.time() - t:.1f} s; RSS (kB) after reload:")
    for i, v in sorted(marks.items()):
        print(f"  {i:5d}: {v:8d}  ({(v - before) / i:+.1f} kB per reload)")
    s.stop()

    # The Watchdog's own check of a changed file.
    changes = min(n, int(os.environ.get("BENCH_CHANGES", "20")))
    vsource = source.replace("parse arg , , sel\n",
                             "parse arg , , sel\nif sel = 'v' then return 'STRING version' v\n", 1)
    s = Server(binary, vsource.replace(" v\n", " 0\n", 1))
    s.get("p1")
    before = rss_kb(s.p.pid)
    t = time.time()
    marks = {}
    for i in range(1, changes + 1):
        with open(s.path, "w") as f:
            f.write(vsource.replace(" v\n", f" {i}\n", 1) + " " * i)
        end = time.time() + 30
        while f"version {i}".encode() not in s.get("v") and time.time() < end:
            time.sleep(0.2)
        if i in (1, 5, 10) or i == changes:
            marks[i] = rss_kb(s.p.pid)
    print(f"{changes} changed files read by the Watchdog in {time.time() - t:.1f} s; "
          f"RSS before {before} kB, after change:")
    for i, v in sorted(marks.items()):
        print(f"  {i:5d}: {v:8d}  ({(v - before) / i:+.1f} kB per change)")
    s.stop()


if __name__ == "__main__":
    main()
