#!/usr/bin/env python3
"""zunq proxy over loopback TCP: batched (the default) against --one-by-one.

    proxy_test.py --zunq PATH [--one-by-one] CASE [ARG]

With --one-by-one every proxy that a case of net_test.py starts takes each frame on its
own, so that the proxy cases there run through the unbatched path too. The cases of its
own chain two proxies, a batched one in front of a one-by-one one, so that both see the
same bytes on every link, and compare what the two log per link.
"""
import json
import os
import re
import socket
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import net_test  # noqa: E402
from net_test import Daemon, Sink, check, encode, load_summary, run, serve  # noqa: E402

# --one-by-one on the script's command line: added to every proxy of the case.
PROXY_EXTRA = []


class ProxyAware(Daemon):
    """net_test's Daemon, with PROXY_EXTRA after `proxy`."""

    def __init__(self, args, json_lines=False):
        if args and args[0] == "proxy":
            args = args[:1] + PROXY_EXTRA + args[1:]
        super().__init__(args, json_lines)


def proxy(upstream, *extra):
    return Daemon(["proxy", "--listen", "127.0.0.1:0", "--connect", upstream, "--json", "--threads", "1"] +
                  list(extra), True)


JUNK = bytes(range(40))  # no header passes anywhere in these bytes
CONN = re.compile(r'^\{"ts":"[^"]+","level":"\w+","conn":(\d+),')


def frames_by_link(daemon):
    """Every frame line of the proxy's log, by link, the link's number taken out of the
    line (each proxy numbers its links in the order it accepted them)."""
    links = {}
    for line in daemon.log():
        match = CONN.match(line)
        if match and '"direction":' in line:
            links.setdefault(match.group(1), []).append("{" + line[match.end():])
    return links


def directions(lines):
    return tuple(tuple(line for line in lines if '"direction":"%s"' % name in line)
                 for name in ("client>server", "server>client"))


def check_same_logs(front, back, links, whole_order):
    """The two proxies' frame lines of every link are the same lines in the same order:
    in each direction, and across the two where the link's traffic takes turns (one
    message in flight), so that the order across directions is the crossing order."""
    got = [frames_by_link(daemon) for daemon in (front, back)]
    check(len(got[0]) == len(got[1]) == links, "links logged: batched %d, one by one %d, %d made" %
          (len(got[0]), len(got[1]), links))
    if whole_order:
        batched, single = sorted(got[0].values()), sorted(got[1].values())
    else:
        batched, single = sorted(map(directions, got[0].values())), sorted(map(directions, got[1].values()))
    for one, other in zip(batched, single):
        check(one == other, "a link's log, batched and one by one:\n  %s\n  %s" % (one, other))


def stop_all(*daemons):
    for daemon in daemons:
        if daemon is not None:
            check(daemon.stop() == 0, "%s did not exit with 0" % daemon.args[0])


def case_many_links(mode):
    """zunq load with many links, several messages in flight on each (one under cipher
    kind 1), through a batched proxy, then a one-by-one proxy, to zunq serve: every reply
    comes back right, and per link the two proxies log the same lines in the same order."""
    mode = int(mode)
    connections, messages = 24, 60
    daemon = serve(mode=mode)
    back = front = None
    try:
        back = proxy(daemon.address, "--one-by-one")
        front = proxy(back.address)
        result = run(["load", "--connect", front.address, "--mode", str(mode), "--connections", str(connections),
                      "--messages", str(messages), "--pipeline", "8", "--size", "48", "--threads", "2", "--json"],
                     timeout=60)
        summary = load_summary(result)
        expected = {"sent": connections * messages, "answered": connections * messages, "wrong": 0, "refused": 0,
                    "lost": 0, "failed_connections": 0}
        check(result.returncode == 0 and all(summary[k] == v for k, v in expected.items()),
              "load through two proxies under %d: %s %s" % (mode, summary, result.stderr))
        for each in (front, back):
            each.wait_for(r'"event":"close"', count=connections)
        frames = 2 * (connections * (messages + 1))
        check(sum(map(len, frames_by_link(front).values())) == frames, "frame lines: %d, %d expected" %
              (sum(map(len, frames_by_link(front).values())), frames))
        check_same_logs(front, back, connections, whole_order=(mode - 1000) & 0xFF == 1)
        check(all('"status":"ok"' in line for lines in frames_by_link(front).values() for line in lines),
              "a frame the batched proxy did not decode")
    finally:
        stop_all(front, back, daemon)


def case_mixed_streams():
    """Streams that mix connect frames, texts, empty texts, a body under another key, a
    connect reply that installs a new key block, a broken header and the bytes after it,
    sent on several links at once and in pieces of every size: the batched proxy logs on
    each link the lines that the one-by-one proxy behind it logs."""
    with tempfile.TemporaryDirectory() as scratch:
        key = net_test.key_file(scratch, 33)
        start = os.path.join(scratch, "start.key")  # the proxies' copy, before encode moves the key on
        with open(start, "wb") as out:
            out.write(open(key, "rb").read())
        os.chmod(start, 0o600)
        sending = ["--mode", "1002", "--key-file", key]
        parts = [encode(sending + ["--type", "connect", "--text", "CONNECT|u|h|M.DLL|4|5|six|||"]),
                 encode(sending + ["--text", "caf\u00e9 \x01"]),
                 encode(sending + ["--type", "empty"]),
                 encode(["--mode", "1002", "--text", "under another key", "--key-block", "07" + bytes(range(31)).hex()]),
                 encode(sending + ["--type", "connect-reply", "--text", "CONNRSP|1|Y|OK|ACCEPTED|s|x"]),
                 encode(sending + ["--text", "x" * 3000]),
                 # No header passes here: refused, then skipped up to the next frame.
                 JUNK + encode(sending + ["--type", "text-reply", "--text", "after the junk"]),
                 encode(["--mode", "1000", "--key-file", key, "--text", "plain"])]
        mixed_streams_through(parts, ["--key-file", start])


def mixed_streams_through(parts, start):
    sink = Sink()
    back = front = None
    try:
        back = proxy(sink.address, "--one-by-one", *start)
        front = proxy(back.address, *start)
        links = []
        for n in range(6):
            links.append(socket.create_connection(front.host_port(), timeout=5))
        # Piece sizes differ per link, so frames end in different reads on each. Where
        # a read ends inside bytes that no header passes decides how often the proxy
        # looks for a header again, which the two proxies of the chain, reading in
        # pieces of their own, might then log differently: those bytes and the header
        # after them go in one piece.
        for part in parts:
            junk = part.startswith(JUNK)
            for at in range(0, len(part), 7):
                for n, sock in enumerate(links):
                    size = len(part) if junk else 7 * (n + 1)
                    if at % size == 0:
                        sock.sendall(part[at:at + size])
        for sock in links:
            sock.close()
        for each in (front, back):
            each.wait_for(r'"event":"close"', count=len(links))
        check_same_logs(front, back, len(links), whole_order=True)
        lines = next(iter(frames_by_link(front).values()))
        statuses = [json.loads(line)["status"] for line in lines]
        check(statuses == ["ok"] * 3 + ["refused"] + ["ok"] * 2 + ["refused-header", "skipped"] + ["ok"] * 2,
              "the stream's log: %s" % statuses)
    finally:
        stop_all(front, back)
        sink.close()


CASES = dict(net_test.CASES)
CASES.update({name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")})


if __name__ == "__main__":
    if "--one-by-one" in sys.argv:
        sys.argv.remove("--one-by-one")
        PROXY_EXTRA.append("--one-by-one")
    net_test.Daemon = ProxyAware
    sys.exit(net_test.run_cases(CASES))
