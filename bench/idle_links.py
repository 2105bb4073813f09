#!/usr/bin/env python3
"""Holds idle links open on a server, for scripts/bench-idle.sh.

    idle_links.py HOST:PORT COUNT [HELLO-FILE]

Opens COUNT connections to HOST:PORT. With HELLO-FILE, each link sends that file's
bytes (a connect request) and waits for the first bytes of the answer; without it the
links stay silent. Prints "ready links=N" once all are open (and answered), then keeps
them, sending nothing more, until standard input closes. Exits 1 when a link fails.
"""
import selectors
import socket
import sys


def open_links(host, port, count):
    links = []
    for _ in range(count):
        s = socket.create_connection((host, port), timeout=10)
        s.setblocking(False)
        links.append(s)
    return links


def greet(links, hello):
    """Sends hello on every link and waits until each has had some bytes back."""
    waiting = selectors.DefaultSelector()
    for s in links:
        s.setblocking(True)
        s.sendall(hello)
        s.setblocking(False)
        waiting.register(s, selectors.EVENT_READ)
    left = len(links)
    while left > 0:
        events = waiting.select(timeout=30)
        if not events:
            raise RuntimeError(f"{left} links had no answer in 30 s")
        for key, _ in events:
            if not key.fileobj.recv(65536):
                raise RuntimeError("a link closed before its answer")
            waiting.unregister(key.fileobj)
            left -= 1


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    host, _, port = sys.argv[1].rpartition(":")
    count = int(sys.argv[2])
    try:
        links = open_links(host, int(port), count)
        if len(sys.argv) == 4:
            with open(sys.argv[3], "rb") as f:
                greet(links, f.read())
    except (OSError, RuntimeError) as error:
        print(f"idle_links: {error}", file=sys.stderr)
        sys.exit(1)
    print(f"ready links={len(links)}", flush=True)
    sys.stdin.read()
    for s in links:
        s.close()


if __name__ == "__main__":
    main()
