#!/usr/bin/env python3
"""Holds a host's listening socket as a service manager's socket unit does,
and runs the server on it the same way (descriptor 3, LISTEN_FDS=1,
LISTEN_PID), so a restart refuses nobody.

  hold_socket.py ADDRESS PORT PIDFILE -- COMMAND...

Starts COMMAND at once and writes its pid to PIDFILE. Signals:
SIGHUP restarts it (SIGTERM, wait for its end, start anew at once, as
"systemctl restart" does); SIGUSR1 starts it when it is not running (after a
kill, say); SIGTERM ends it and then the holder."""
import os
import signal
import socket
import sys
import time

address, port, pidfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
command = sys.argv[sys.argv.index("--") + 1:]
listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(4096)
child = None
asked = set()


def start():
    global child
    pid = os.fork()
    if pid == 0:
        if listener.fileno() != 3:
            os.dup2(listener.fileno(), 3)
        os.set_inheritable(3, True)
        os.environ["LISTEN_FDS"] = "1"
        os.environ["LISTEN_PID"] = str(os.getpid())
        os.execvp(command[0], command)
    child = pid
    with open(pidfile + ".tmp", "w") as f:
        f.write("%d\n" % pid)
    os.replace(pidfile + ".tmp", pidfile)


def end_child():
    global child
    if child is None:
        return
    try:
        os.kill(child, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.waitpid(child, 0)
    child = None


for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGTERM):
    signal.signal(sig, lambda s, _: asked.add(s))

start()
while True:
    if child is not None:
        pid, _ = os.waitpid(child, os.WNOHANG)
        if pid == child:
            child = None
    if signal.SIGTERM in asked:
        end_child()
        sys.exit(0)
    if signal.SIGHUP in asked:
        asked.discard(signal.SIGHUP)
        end_child()
        start()
    if signal.SIGUSR1 in asked:
        asked.discard(signal.SIGUSR1)
        if child is None:
            start()
    time.sleep(0.01)
