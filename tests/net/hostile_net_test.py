#!/usr/bin/env python3
"""zunq serve and zunq proxy against hostile peers and hostile log readers, over loopback.

    hostile_net_test.py --zunq PATH CASE

Built on the daemons and helpers of net_test.py. The attacker's connections come from
127.0.0.2 (loopback too), so that the per-peer limit tells them from the honest load,
which comes from 127.0.0.1. Timing is measured and printed, never asserted.
"""
import fcntl
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import net_test
from net_test import Daemon, Failure, check, client_round_trip, closed_by_peer, encode, load_summary, run

ATTACKER = "127.0.0.2"


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= needed


def silent_connections(daemon, count, source=ATTACKER):
    """count connections from source that send nothing; those the server refuses are
    reset at once (a reset may even beat connect's own return), the rest stay open."""
    host, port = daemon.host_port()
    sockets = []
    for _ in range(count):
        sock = socket.socket()
        sock.bind((source, 0))
        try:
            sock.connect((host, port))
        except ConnectionResetError:
            pass
        sockets.append(sock)
    return sockets


def refused(sock, timeout):
    """True when the server closes or resets the socket within timeout, or already did
    while it connected."""
    try:
        return closed_by_peer(sock, timeout)
    except OSError:
        return True


def load(address, *extra, connections=16, messages=300):
    result = run(["load", "--connect", address, "--connections", str(connections), "--messages", str(messages),
                  "--pipeline", "4", "--threads", "2", "--json"] + list(extra), timeout=60)
    summary = load_summary(result)
    expected = connections * messages
    check(result.returncode == 0 and summary["answered"] == expected and summary["lost"] == 0 and
          summary["failed_connections"] == 0, "load: exit %d, %s, %r" % (result.returncode, summary, result.stderr))
    return summary


class LimitedDaemon(Daemon):
    """A Daemon under `ulimit -n limit` (soft and hard), so that raising the soft limit
    cannot help it."""

    def __init__(self, args, limit):
        def lower():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.args = args
        self.process = subprocess.Popen([net_test.ZUNQ] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1, preexec_fn=lower)
        self.json = False
        self.lines = []
        self.lock = threading.Lock()
        self.limit_line = self.process.stdout.readline()
        check("event=limit " in self.limit_line, "no limit line under ulimit -n: %r" % self.limit_line)
        listen = self.process.stdout.readline()
        check("event=listen " in listen, "no listen line: %r" % listen)
        self.address = re.search(r"address=(\S+)", listen).group(1)
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()


class PipedDaemon:
    """A serve or proxy child whose log goes to a pipe that the test reads as it likes:
    the first (listen) line, then nothing until told."""

    def __init__(self, args, pipe_size=4096):
        self.process = subprocess.Popen([net_test.ZUNQ] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        bufsize=0)
        fcntl.fcntl(self.process.stdout.fileno(), fcntl.F_SETPIPE_SZ, pipe_size)
        first = self.process.stdout.readline().decode()
        match = re.search(r"address=(\S+)", first)
        check(match, "no listen line: %r" % first)
        self.address = match.group(1)

    def read_until(self, pattern, timeout=15.0):
        """Reads the log on until a line matches; returns that line."""
        deadline = time.monotonic() + timeout
        pending = b""
        while time.monotonic() < deadline:
            chunk = self.process.stdout.read(65536)
            if not chunk:
                break
            pending += chunk
            for line in pending.decode(errors="replace").splitlines():
                if re.search(pattern, line):
                    return line
            pending = pending[pending.rfind(b"\n") + 1:]
        raise Failure("no log line matching %r" % pattern)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the daemon did not stop within 10 s of SIGTERM")
        return code


# What a hostile peer writes to a terminal: an OSC 52 clipboard write, cursor movements
# that overwrite the line above, a C1 control sequence introducer (U+009B) and a raw
# 0x9B byte, and a right-to-left override (U+202E). As str, with the raw byte as a
# surrogate escape, so that it reaches the command line as that one byte.
HOSTILE = "\x1b]52;c;aGk=\x07\x1b[1A\x1b[2Kforged \u009b31m \udc9b \u202etxt.exe"
FORBIDDEN = [b"\x1b", b"\x07", b"\xc2\x9b", b"\x9b", b"\xe2\x80\xae"]


def raw_bytes(text):
    return os.fsencode(text)


def check_escaped(output, where):
    for forbidden in FORBIDDEN:
        check(forbidden not in output, "%s passes %r raw: %r" % (where, forbidden, output))


class HostileServer(net_test.Listener):
    """Answers the connect request with a reply whose texts hold HOSTILE's pieces, and
    each message with HOSTILE as its text reply."""

    def __init__(self):
        self.reply = encode(["--type", "connect-reply", "--text", "CONNRSP|1|Y|OK|\x1b[2J\u202eOK|\x1b]52;c;aGk=\x07|x"])
        self.text = encode(["--type", "text-reply", "--text", HOSTILE])
        super().__init__()

    def answer(self, peer):
        with peer:
            peer.settimeout(10)
            try:
                peer.recv(65536)
                peer.sendall(self.reply)
                while peer.recv(65536):
                    peer.sendall(self.text)
            except OSError:
                pass


def client_bytes(address, *extra, stdout=subprocess.PIPE):
    return subprocess.run([net_test.ZUNQ, "client", "--connect", address, "--text", "hello"] + list(extra),
                          stdout=stdout, stderr=subprocess.PIPE, timeout=30)


# ---- cases ----

def case_hostile_server():
    """A server's texts reach the user's terminal escaped, in the client's lines, its JSON
    and its messages; --raw gives the bytes as they came, to a pipe but not a terminal."""
    import pty
    fake = HostileServer()
    try:
        plain = client_bytes(fake.address)
        check(plain.returncode == 0, "client: exit %d, %r" % (plain.returncode, plain.stderr))
        check_escaped(plain.stdout + plain.stderr, "client")
        check(b"\\x1B]52;c;aGk=\\x07\\x1B[1A" in plain.stdout and b"\\xE2\\x80\\xAEtxt.exe" in plain.stdout
              and b"\\xC2\\x9B31m \\x9B " in plain.stdout, "the escaped reply: %r" % plain.stdout)
        check(b"\\x1B[2J" in plain.stderr, "the escaped connect reply: %r" % plain.stderr)
        as_json = client_bytes(fake.address, "--json")
        check_escaped(as_json.stdout, "client --json")
        replies = [json.loads(line) for line in as_json.stdout.decode().splitlines()]
        check("\u202e" in replies[0]["record"]["text4"] and replies[1]["payload"].startswith("\x1b]52"),
              "JSON holds the texts as they are: %r" % replies)
        check(all(code in as_json.stdout for code in (b"\\u001B", b"\\u009B", b"\\u202E")),
              "JSON escapes: %r" % as_json.stdout)
        raw = client_bytes(fake.address, "--raw")
        check(raw.returncode == 0 and raw.stdout == raw_bytes(HOSTILE) + b"\n", "--raw to a pipe: %r" % raw.stdout)
        controller, terminal = pty.openpty()
        try:
            refused = client_bytes(fake.address, "--raw", stdout=terminal)
        finally:
            os.close(terminal)
            os.close(controller)
        check(refused.returncode == 2 and b"not a terminal" in refused.stderr,
              "--raw to a terminal: exit %d, %r" % (refused.returncode, refused.stderr))
    finally:
        fake.close()
    # decode's text and JSON forms, and the server's log of a hostile connect request.
    packet = encode(["--text", HOSTILE])
    decoded = subprocess.run([net_test.ZUNQ, "decode"], input=packet, capture_output=True, timeout=30)
    check_escaped(decoded.stdout, "decode")
    as_json = subprocess.run([net_test.ZUNQ, "decode", "--json"], input=packet, capture_output=True, timeout=30)
    check_escaped(as_json.stdout, "decode --json")
    check(b"\\u009B31m \\uFFFD \\u202E" in as_json.stdout, "decode --json: %r" % as_json.stdout)
    daemon = net_test.serve()
    try:
        client_round_trip(daemon, extra=["--user", "\x1b[2J\u202e"])
        line = daemon.wait_for(r"event=connect ")[0]
        check("\x1b" not in line and "\u202e" not in line and 'user="\\x1B[2J\\xE2\\x80\\xAE"' in line,
              "serve's log of the request: %r" % line)
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")



def case_silent_flood():
    """1,000 silent connections from one host while a load runs from another: the load
    loses nothing; its p99 is printed beside that of a quiet run."""
    check(raise_fd_limit(1200), "the test needs 1,200 descriptors")
    daemon = net_test.serve("--quiet")
    try:
        quiet = load(daemon.address, messages=2000)
        flood = silent_connections(daemon, 1000)
        attacked = load(daemon.address, messages=2000)
        ratio = attacked["p99_us"] / max(quiet["p99_us"], 1)
        print("p99 quiet %.1f us, under 1,000 silent connections %.1f us (x%.2f); %d msg/s quiet, %d under attack" %
              (quiet["p99_us"], attacked["p99_us"], ratio, quiet["msg_per_s"], attacked["msg_per_s"]))
        open_now = sum(1 for sock in flood if not refused(sock, 0.01))
        print("silent connections still open: %d (the per-peer limit is 64)" % open_now)
        check(open_now <= 64, "%d silent connections from one host stayed open" % open_now)
        for sock in flood:
            sock.close()
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


def case_per_peer_limit():
    """Past --max-connections-per-peer a host is refused with a log line, while another
    host is served; the handshake timeout closes the silent ones long before the idle
    timeout would."""
    daemon = net_test.serve("--max-connections-per-peer", "3", "--handshake-timeout", "0.5")
    try:
        silent = silent_connections(daemon, 4)
        daemon.wait_for(r'event=refuse conn=4 peer=127\.0\.0\.2:\d+ reason="too many connections from this peer"')
        check(refused(silent[3], 2), "the fourth connection from one host stayed open")
        check(client_round_trip(daemon, texts=["from another host"]) == "from another host\n", "honest client")
        started = time.monotonic()
        for sock in silent[:3]:
            check(closed_by_peer(sock, 3), "a silent connection outlived the handshake timeout")
        print("silent connections closed after %.2f s" % (time.monotonic() - started))
        daemon.wait_for(r'event=close conn=[123] reason="handshake timeout', count=3)
        for sock in silent:
            sock.close()
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


def exhaust(kind, limit, per_link):
    """serve or proxy under `ulimit -n limit`: it sizes its connection limit to the
    descriptors there are, refuses the rest with a log line, and serves again once the
    silent peers have gone."""
    upstream = None
    args = ["serve", "--listen", "127.0.0.1:0", "--threads", "1"]
    if kind == "proxy":
        upstream = net_test.serve()
        args = ["proxy", "--listen", "127.0.0.1:0", "--connect", upstream.address]
    daemon = LimitedDaemon(args + ["--max-connections", "1000", "--max-connections-per-peer", "1000"], limit)
    try:
        limit_line = daemon.limit_line
        allowed = int(re.search(r"max_connections=(\d+)", limit_line).group(1))
        check(0 < allowed and allowed * per_link < limit, "limit line %r under ulimit -n %d" % (limit_line, limit))
        silent = silent_connections(daemon, allowed + 20)
        daemon.wait_for(r'event=refuse .*reason="too many connections"', count=20)
        print("under ulimit -n %d: %d connections admitted, 20 refused" % (limit, allowed))
        failures = [line for line in daemon.log() if "Too many open files" in line]
        check(not failures, "descriptors ran out: %s" % failures[:3])
        for sock in silent:
            sock.close()
        daemon.wait_for(r"event=close ", count=allowed)
        check(client_round_trip(daemon, texts=["after the flood"]) == "after the flood\n", "served again")
    finally:
        check(daemon.stop() == 0, "%s did not exit with 0" % kind)
        if upstream:
            upstream.stop()


def case_fd_exhaustion_serve():
    exhaust("serve", 64, 1)


def case_fd_exhaustion_proxy():
    exhaust("proxy", 64, 2)


def case_descriptors_run_out():
    """The descriptors run out under a running server (its limit lowered below what it
    holds): each waiting connection is accepted and closed with the reserve descriptor,
    and the shortage is logged at most once a second, with a count."""
    daemon = net_test.serve()
    try:
        held = len(os.listdir("/proc/%d/fd" % daemon.process.pid))
        resource.prlimit(daemon.process.pid, resource.RLIMIT_NOFILE, (held, held))
        started = time.monotonic()
        peers = silent_connections(daemon, 30, source="127.0.0.1")
        closed = sum(1 for sock in peers if refused(sock, 2))
        time.sleep(1.2)
        took = time.monotonic() - started
        lines = daemon.wait_for(r"event=accept-failed ")
        counted = sum(int(re.search(r"closed=(\d+)", line).group(1)) for line in lines)
        print("%d of 30 connections closed at once; %d shortage lines in %.1f s, counting %d" %
              (closed, len(lines), took, counted))
        check(closed == 30, "only %d of 30 connections were closed while descriptors ran short" % closed)
        check(len(lines) <= took + 1, "%d shortage lines in %.1f s" % (len(lines), took))
        check(counted >= 30 - 1, "the shortage lines count %d refusals" % counted)
        for sock in peers:
            sock.close()
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


def case_reset_inside_frame():
    """A peer that resets its connection in the middle of a frame: the close reason says
    so, apart from an orderly close there."""
    request = encode(["--type", "connect", "--text", "CONNECT|r|h|R.DLL|0|0|||"])
    daemon = net_test.serve()
    try:
        sock = net_test.connect_raw(daemon)
        sock.sendall(request[:100])
        daemon.wait_for(r"event=accept conn=1 ")
        time.sleep(0.2)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        daemon.wait_for(r'event=close conn=1 reason="peer reset the connection inside a frame \(100 bytes unread\)"')
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


def case_log_reader_closed():
    """The log's reader takes the first line and goes away: serve keeps serving (no
    SIGPIPE), and exits with 0."""
    daemon = PipedDaemon(["serve", "--listen", "127.0.0.1:0", "--threads", "2"])
    try:
        daemon.process.stdout.close()
        load(daemon.address)
        check(daemon.process.poll() is None, "serve ended with %s" % daemon.process.poll())
    finally:
        code = daemon.stop()
        check(code == 0, "serve exited with %d" % code)


def case_log_reader_stalls():
    """The logs' readers stop reading but keep their pipes open, while a load runs
    through proxy and serve: nothing is lost, and the proxy (a line per frame) drops
    lines, then says how many once its reader reads again."""
    server = PipedDaemon(["serve", "--listen", "127.0.0.1:0", "--threads", "2"])
    proxy = PipedDaemon(["proxy", "--listen", "127.0.0.1:0", "--connect", server.address])
    try:
        summary = load(proxy.address, connections=16, messages=1500)
        print("through a stalled proxy log: %s msg/s, p99 %s us" % (summary["msg_per_s"], summary["p99_us"]))
        line = proxy.read_until(r"event=log-dropped lines=\d+")
        print("proxy: %s" % line)
    finally:
        check(proxy.stop() == 0, "proxy did not exit with 0")
        check(server.stop() == 0, "serve did not exit with 0")


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(net_test.run_cases(CASES))
