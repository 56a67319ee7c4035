#!/usr/bin/env python3
"""Follows HAProxy's view of the pool through its stats socket: prints
"<wall-clock seconds> <server> <status>" each time a server's status
changes ("UP", "UP 1/2" after a failed check, "DOWN", "DOWN 1/2" after a
good one), until killed.

  watch_haproxy.py SOCKET BACKEND"""
import socket
import sys
import time


def stat(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(1)
    s.connect(path)
    s.sendall(b"show stat\n")
    data = b""
    while True:
        part = s.recv(65536)
        if not part:
            break
        data += part
    s.close()
    return data.decode(errors="replace").splitlines()


def main():
    path, backend = sys.argv[1], sys.argv[2]
    last = {}
    while True:
        try:
            lines = stat(path)
            head = lines[0].lstrip("# ").split(",")
            col = {name: i for i, name in enumerate(head)}
            for line in lines[1:]:
                f = line.split(",")
                if len(f) < len(head) or f[0] != backend or f[1] in ("FRONTEND", "BACKEND"):
                    continue
                status = f[col["status"]]
                if last.get(f[1]) != status:
                    last[f[1]] = status
                    print("%.3f %s %s" % (time.time(), f[1], status), flush=True)
        except OSError:
            pass
        time.sleep(0.1)


if __name__ == "__main__":
    main()
