#!/usr/bin/env python3
"""Threads that end together: a burst of N clients whose filter waits one
second holds N Response threads at once; two seconds after the burst all but
eight of them end together, each giving memory back. Prints how long they
take to end and the CPU time the server spends meanwhile, then the time
from SIGTERM to the exit while such an end is under way.

    bench/thread_end.py build-rel/kelvane 4000

Run by hand (thousands of threads; the open-file limit must allow N
connections on both sides)."""
import os, resource, signal, socket, subprocess, sys, tempfile, time


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def start(binary, n):
    d = tempfile.mkdtemp(prefix="kv-thread-end-")
    port = 20000 + os.getpid() % 20000
    with open(f"{d}/KvFilter.{port}", "w") as f:
        f.write("if arg(3) = 'w' then 'WAIT SECONDS 1'\nreturn 'STRING' copies('x', 20000)\n")
    store = f"{d}/config/Quorvan/Kelvane/{port}"
    os.makedirs(store)
    with open(f"{store}/Settings", "w") as f:
        f.write(f"KelvaneW 3.00 1 {n + 100} 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0")
    env = dict(os.environ, HOME=d, XDG_CONFIG_HOME=f"{d}/config")
    p = subprocess.Popen([binary, "http", "port", str(port)], cwd=d, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    return p, port, d


def burst(port, n):
    clients = []
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", port))
        c.send(b"GET /w HTTP/1.0\r\n\r\n")
        clients.append(c)
    for c in clients:
        while c.recv(65536):
            pass
        c.close()


def main():
    binary, n = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 2 * n + 100), hard))
    p, port, d = start(binary, n)
    # The server's own threads (one acceptor per core among them), the
    # poller (started by the first parked connection) and the eight idle
    # Response threads the pool keeps.
    base = threads(p.pid) + 9
    burst(port, n)
    peak = threads(p.pid)
    t, cpu = time.time(), cpu_seconds(p.pid)
    while threads(p.pid) > base and time.time() - t < 300:
        time.sleep(0.05)
    print(f"{n} clients, {peak} threads after the burst: down to {threads(p.pid)} "
          f"(at most {base}) within {time.time() - t:.2f} s, "
          f"server CPU {cpu_seconds(p.pid) - cpu:.2f} s")
    burst(port, n)
    time.sleep(2.5)  # the threads are ending now
    t = time.time()
    p.send_signal(signal.SIGTERM)
    p.wait()
    print(f"SIGTERM while they end: exit {p.returncode} after {time.time() - t:.2f} s")
    subprocess.run(["rm", "-rf", d])


if __name__ == "__main__":
    main()
