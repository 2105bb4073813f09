#!/usr/bin/env python3
"""End-to-end tests of zunq gateway over loopback TCP.

    gateway_test.py --zunq PATH CASE [ARG]

The upstream is either tests/net/echo_backend.py or a backend played by the case itself
(Upstream, below), which checks every byte the gateway sends and answers as the case
needs. Every port comes from port 0 and every case stops by itself.
"""
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import net_test  # noqa: E402
from net_test import ALL_MODES, Daemon, Failure, check, load_summary, resident_kib, run  # noqa: E402

CASE_LIMIT = 80
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


# --one-by-one on the script's command line: every gateway of the case takes each
# message on its own instead of batching across links.
GATEWAY_EXTRA = []


def gateway(upstream, *extra, mode=1000, json_lines=True):
    args = ["gateway", "--listen", "127.0.0.1:0", "--upstream", upstream, "--mode", str(mode), "--threads", "2"]
    args += GATEWAY_EXTRA + list(extra) + (["--json"] if json_lines else [])
    return Daemon(args, json_lines)


class EchoBackend:
    """tests/net/echo_backend.py as a child, its address from its first line."""

    def __init__(self, *extra):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "echo_backend.py")] + list(extra),
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.address = json.loads(self.process.stdout.readline())["address"]
        self.lines = []
        self.thread = threading.Thread(target=lambda: self.lines.extend(json.loads(l) for l in self.process.stdout),
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.thread.join(2)


class Upstream:
    """A backend played by the case: each accepted connection goes to handle(link).
    With tls (an ssl.SSLContext), each connection is a TLS server's: a handshake that
    fails is noted in tls_errors and closes it."""

    def __init__(self, handle, tls=None):
        self.tls = tls
        self.tls_errors = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.handle = handle
        self.errors = []
        self.finished = threading.Semaphore(0)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(sock,), daemon=True).start()

    def _run(self, sock):
        if self.tls is not None:
            sock.settimeout(10)
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            try:
                sock.do_handshake()
            except (ssl.SSLError, OSError) as error:
                self.tls_errors.append(str(error))
                # Closing now, with the gateway's first bytes unread, would reset the
                # connection, and the reset can overtake the alert: let it read first.
                time.sleep(0.5)
                sock.close()
                return
        link = Link(sock)
        try:
            self.handle(link)
        except Exception as error:  # reported by the case through check_clean
            self.errors.append("%s: %s" % (type(error).__name__, error))
        finally:
            link.sock.close()
            self.finished.release()

    def check_clean(self, links=0):
        """No errors on the upstream side, once `links` connections have been handled."""
        for _ in range(links):
            check(self.finished.acquire(timeout=10), "an upstream connection was still open after 10 s")
        check(not self.errors, "upstream side: %s" % self.errors)

    def close(self):
        self.listener.close()


class Link:
    """One upstream connection as the backend sees it."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(10)
        self.buffer = b""

    def read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("gateway closed after %d of %d bytes" % (len(self.buffer), count))
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def framed(self):
        return self.read(struct.unpack(">I", self.read(4))[0])

    def proxy_header(self):
        fixed = self.read(16)
        if fixed[:12] != SIGNATURE:
            raise ValueError("no PROXY header: %r" % fixed)
        return fixed, self.read(struct.unpack(">H", fixed[14:16])[0])

    def send_json(self, record):
        self.sock.sendall((json.dumps(record) + "\n").encode())


def echo_rest(link):
    """The JSON-lines echo after the open event: every text back until the close."""
    while True:
        message = link.line()
        if message is None or message.get("event") == "close":
            return
        link.send_json(message)


def proxy_v2(source, destination, local=False):
    """A PROXY v2 header from (address, port) to (address, port)."""
    if local:
        return SIGNATURE + bytes([0x20, 0x00]) + struct.pack(">H", 0)
    family = socket.AF_INET6 if ":" in source[0] else socket.AF_INET
    addresses = socket.inet_pton(family, source[0]) + socket.inet_pton(family, destination[0])
    block = addresses + struct.pack(">HH", source[1], destination[1]) + b"\x03\x00\x01x"  # and one TLV
    return SIGNATURE + bytes([0x21, 0x11 if family == socket.AF_INET else 0x21]) + struct.pack(">H", len(block)) + block


class Balancer:
    """What a TCP balancer does in front of the gateway: for each client connection, one
    connection to the gateway that starts with the given preface, then bytes both ways."""

    def __init__(self, target, preface, trickle=False):
        self.trickle = trickle
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.target = target
        self.preface = preface
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            host, port = self.target.rsplit(":", 1)
            server = socket.create_connection((host, int(port)), timeout=10)
            if self.trickle:  # a byte per segment: the header arrives over many reads
                server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for byte in self.preface:
                    server.sendall(bytes([byte]))
                    time.sleep(0.002)
            else:
                server.sendall(self.preface)
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def client(daemon, texts=(), extra=(), mode=1000, in_bytes=None):
    args = ["client", "--connect", daemon.address, "--mode", str(mode), "--json"] + list(extra)
    for text in texts:
        args += ["--text", text]
    with tempfile.NamedTemporaryFile() as lines:
        if in_bytes is not None:
            lines.write(in_bytes)
            lines.flush()
            args += ["--in", lines.name]
        result = run(args, timeout=20)
    return result, [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]


def closes(daemon):
    return [r for r in daemon.records() if r.get("event") == "close"]


def reason_of(daemon, conn=None, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [r for r in closes(daemon) if conn is None or r["conn"] == conn]
        if found:
            return found[-1]["reason"]
        time.sleep(0.02)
    raise Failure("no close line%s; log:\n  %s" % ("" if conn is None else " for conn %d" % conn,
                                                    "\n  ".join(daemon.log())))


# ---- cases ----

def case_echo_modes():
    """tests/net/echo_backend.py behind the gateway under every ModeWord: zunq load has
    every reply checked and nothing lost, and zunq client gets its texts back."""
    backend = EchoBackend("--prefix", "be: ")
    try:
        for mode in ALL_MODES:
            daemon = gateway(backend.address, mode=mode)
            try:
                result = run(["load", "--connect", daemon.address, "--mode", str(mode), "--connections", "16",
                              "--messages", "100", "--pipeline", "4", "--reply-prefix", "be: ", "--json"])
                summary = load_summary(result)
                check(result.returncode == 0 and summary["answered"] == 1600 and summary["lost"] == 0 and
                      summary["wrong"] == 0, "load under %d: %s %s" % (mode, summary, result.stderr))
                got = run(["client", "--connect", daemon.address, "--mode", str(mode), "--text", "hi", "--text", ""])
                check(got.returncode == 0 and got.stdout == "be: hi\nbe: \n", "client under %d: %r %r" %
                      (mode, got.stdout, got.stderr))
                daemon.wait_for(r'"reason":"peer closed"', count=17)
            finally:
                check(daemon.stop() == 0, "gateway did not exit with 0")
    finally:
        backend.stop()


def case_formats():
    """Both upstream forms byte for byte: the open event with the client's address and
    request, UTF-8 texts as text and others as text_hex, the replies back, the close
    event both ways."""
    seen = {}

    def json_side(link):
        seen["open"] = link.line()
        seen["texts"] = []
        for reply in ({"text": "caf\u00e9"}, {"text_hex": "ff00"}, {"text": ""}, {"text": "\n\"\\"}):
            seen["texts"].append(link.line())
            link.send_json(reply)
        seen["close"] = link.line()

    upstream = Upstream(json_side)
    daemon = gateway(upstream.address)
    try:
        result, records = client(daemon, extra=["--user", "alice", "--number4", "-7", "--text8", "t8"],
                                 in_bytes=b"plain\ncaf\xc3\xa9\n\xff\x01\n\n")
        check(result.returncode == 0, "client: %s %s" % (result.returncode, result.stderr))
        upstream.check_clean(links=1)
        opened = seen["open"]
        accept = json.loads(daemon.wait_for(r'"event":"accept"')[0])
        check(opened["event"] == "open" and opened["mode"] == 1000 and opened["peer"] == accept["peer"] and
              opened["request"] == {"user": "alice", "host": "localhost", "module": "ZUNQ.DLL", "number4": -7,
                                    "number5": 0, "text6": "", "text7": "", "text8": "t8"},
              "open event %s (accept %s)" % (opened, accept))
        check(list(opened) == ["event", "peer", "mode", "request"], "open event's keys: %s" % list(opened))
        check(seen["texts"] == [{"text": "plain"}, {"text": "caf\u00e9"}, {"text_hex": "FF01"}, {"text": ""}],
              "texts upstream: %s" % seen["texts"])
        payloads = [r.get("payload_hex") or r.get("payload", "").encode().hex() for r in records[1:]]
        check(payloads == ["636166c3a9", "ff00", "", "0a225c"] or
              [bytes.fromhex(p) for p in payloads] == [b"caf\xc3\xa9", b"\xff\x00", b"", b"\n\"\\"],
              "replies: %s" % records[1:])
        check(seen["close"]["event"] == "close" and seen["close"]["reason"] == "peer closed",
              "close event: %s" % seen["close"])
        check(reason_of(daemon) == "peer closed", "close reason")
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")
        upstream.close()

    def length_side(link):
        seen["open"] = json.loads(link.framed())
        seen["texts"] = []
        for reply in (b"one", b"\xff\xfe", b""):
            seen["texts"].append(link.framed())
            link.sock.sendall(struct.pack(">I", len(reply)) + reply)
        time.sleep(0.3)  # the replies go out before the close
        link.sock.shutdown(socket.SHUT_WR)

    upstream = Upstream(length_side)
    daemon = gateway(upstream.address, "--upstream-format", "length", mode=1257)
    try:
        result, records = client(daemon, mode=1257, in_bytes=b"a\n\xc3\x28\n\n")
        upstream.check_clean(links=1)
        check(seen["open"]["event"] == "open" and seen["open"]["mode"] == 1257, "open: %s" % seen["open"])
        check(seen["texts"] == [b"a", b"\xc3\x28", b""], "length texts: %s" % seen["texts"])
        check(result.returncode == 0 and len(records) == 4, "client: %s %s" % (records, result.stderr))
        check(reason_of(daemon) == "upstream closed" or reason_of(daemon) == "peer closed",
              "length close: %s" % reason_of(daemon))
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")
        upstream.close()

    # The upstream's close event ends the link after the replies before it.
    def closing_side(link):
        link.line()
        link.line()
        link.send_json({"text": "last"})
        link.send_json({"event": "close"})
        time.sleep(0.5)

    upstream = Upstream(closing_side)
    daemon = gateway(upstream.address)
    try:
        load = subprocess.run([net_test.ZUNQ, "client", "--connect", daemon.address, "--text", "x", "--text", "y"],
                              capture_output=True, text=True, timeout=20)
        check(load.stdout.startswith("last\n") and load.returncode == 1,
              "after the upstream's close: %r %r %d" % (load.stdout, load.stderr, load.returncode))
        check(reason_of(daemon) == "upstream sent close", "reason %s" % reason_of(daemon))
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")
        upstream.close()


BAD_INPUT = [
    # (what the upstream sends, words of the gateway's reason)
    (b"x" * 70000, "a line longer than 65536 bytes"),
    (b"{\"text\": \"unterminated\n", "not valid JSON"),
    (b"[1, 2]\n", "not a JSON object"),
    (b"{\"text\": 5}\n", "must be JSON strings"),
    (b"{\"other\": 1}\n", "neither text, text_hex nor event"),
    (b"{\"text_hex\": \"abc\"}\n", "not pairs of hex digits"),
    (b"{\"event\": \"open\"}\n", "an event the upstream may not send"),
    (("{\"text\": \"%s\"}\n" % ("y" * 8191)).encode(), "a text of 8191 bytes, more than the 8190"),
    (b"{\"a\":" * 40 + b"1" + b"}" * 40 + b"\n", "nested deeper than 16"),
]


def case_bad_upstream():
    """Each kind of bad upstream input closes its own link with the reason; a load on
    other links of the same gateway runs through it all without a loss."""
    def side(link):
        link.open = link.line()
        case = link.open["request"]["text6"]
        if case.startswith("bad-"):
            link.sock.sendall(BAD_INPUT[int(case[4:])][0])
            time.sleep(1)
            return
        echo_rest(link)

    upstream = Upstream(side)
    daemon = gateway(upstream.address)
    load = subprocess.Popen([net_test.ZUNQ, "load", "--connect", daemon.address, "--connections", "4", "--duration",
                             "3", "--pipeline", "4", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        for index, (sent, words) in enumerate(BAD_INPUT):
            result = run(["client", "--connect", daemon.address, "--text6", "bad-%d" % index, "--text", "q"])
            check(result.returncode == 1, "client beside bad input %d: exit %d" % (index, result.returncode))
            conn = json.loads(daemon.wait_for(r'"event":"connect".*"text6":"bad-%d"' % index)[0])["conn"]
            reason = reason_of(daemon, conn)
            check(reason.startswith("upstream: ") and words in reason, "bad input %d: reason %r" % (index, reason))
        out, err = load.communicate(timeout=20)
        summary = json.loads(out.strip().splitlines()[-1])
        check(load.returncode == 0 and summary["answered"] == summary["sent"] > 0 and summary["lost"] == 0,
              "the load beside them: %s %s" % (summary, err))
        upstream.check_clean()
    finally:
        if load.poll() is None:
            load.kill()
        check(daemon.stop() == 0, "gateway did not exit with 0")
        upstream.close()


def case_proxy_protocol():
    """--accept-proxy takes the client's address from the header (IPv4, IPv6, mapped,
    LOCAL), puts it in the open event and the log, and --send-proxy passes it on; links
    without a proper header are refused with the reason."""
    seen = []

    def side(link):
        fixed, block = link.proxy_header()
        opened = link.line()
        seen.append((fixed, block, opened))
        echo_rest(link)

    upstream = Upstream(side)
    daemon = gateway(upstream.address, "--accept-proxy", "--send-proxy")
    try:
        cases = [
            (proxy_v2(("203.0.113.7", 4242), ("198.51.100.1", 7000)), "203.0.113.7:4242", "198.51.100.1", 7000),
            (proxy_v2(("203.0.113.8", 4243), ("198.51.100.1", 7000)), "203.0.113.8:4243", "198.51.100.1", 7000),
            (proxy_v2(("2001:db8::5", 5), ("2001:db8::1", 6)), "[2001:db8::5]:5", "2001:db8::1", 6),
            (proxy_v2(("::ffff:192.0.2.9", 99), ("::ffff:192.0.2.1", 98)), "192.0.2.9:99", "192.0.2.1", 98),
        ]
        for index, (preface, peer, destination, port) in enumerate(cases):
            balancer = Balancer(daemon.address, preface, trickle=index == 1)
            try:
                result = run(["client", "--connect", balancer.address, "--text", "via"])
                check(result.returncode == 0 and result.stdout == "via\n", "through %s: %r" % (peer, result.stderr))
            finally:
                balancer.close()
            fixed, block, opened = seen[-1]
            check(opened["peer"] == peer, "open event peer %s, expected %s" % (opened["peer"], peer))
            family = socket.AF_INET6 if fixed[13] >> 4 == 2 else socket.AF_INET
            size = 16 if family == socket.AF_INET6 else 4
            sent_source = socket.inet_ntop(family, block[:size])
            sent_destination = socket.inet_ntop(family, block[size:2 * size])
            ports = struct.unpack(">HH", block[2 * size:2 * size + 4])
            check(peer.strip("[]").startswith(sent_source.replace("::ffff:", "")) and
                  sent_destination.replace("::ffff:", "") == destination and ports[1] == port,
                  "--send-proxy header %s %s %s for %s" % (sent_source, sent_destination, ports, peer))
            accept = json.loads(daemon.wait_for(r'"event":"accept".*"peer":"%s"' % re.escape(peer))[-1])
            check(accept["peer"] == peer and accept["via"].startswith("127.0.0.1:"), "accept line %s" % accept)
        # LOCAL: the balancer's own connection, so the socket's address stands.
        balancer = Balancer(daemon.address, proxy_v2(None, None, local=True))
        try:
            result = run(["client", "--connect", balancer.address, "--text", "local"])
            check(result.returncode == 0 and seen[-1][2]["peer"].startswith("127.0.0.1:"),
                  "LOCAL header: %s %r" % (seen[-1][2], result.stderr))
        finally:
            balancer.close()
        refusals = [
            (b"", "no PROXY protocol v2 header"),  # the client straight in
            (b"PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n", "no PROXY protocol v2 header"),
            (SIGNATURE + bytes([0x11, 0x11, 0, 12]) + bytes(12), "version is not 2"),
            (SIGNATURE + bytes([0x2F, 0x11, 0, 12]) + bytes(12), "unknown command"),
            (SIGNATURE + bytes([0x21, 0x11, 0x10, 0]), "more than 1040"),
            (SIGNATURE + bytes([0x21, 0x11, 0, 4]) + bytes(4), "shorter than their family needs"),
        ]
        for preface, words in refusals:
            # Every earlier link's close is in first, so that the close awaited below is
            # this link's own and not a late one of the link before.
            accepted = len([r for r in daemon.records() if r.get("event") == "accept"])
            daemon.wait_for(r'"event":"close"', count=accepted)
            before = len(closes(daemon))
            balancer = Balancer(daemon.address, preface)
            try:
                result = run(["client", "--connect", balancer.address, "--text", "x", "--timeout", "5"])
                check(result.returncode == 1, "refused header %r: client exit %d" % (preface, result.returncode))
            finally:
                balancer.close()
            daemon.wait_for(r'"event":"close"', count=before + 1)
            reason = closes(daemon)[-1]["reason"]
            check(words in reason, "header %r: reason %r" % (preface, reason))
        upstream.check_clean()
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")
        upstream.close()


def case_health_checks():
    """Connections that close before sending anything (plain, reset, a LOCAL header
    alone) are counted in the stop line and logged as nothing else."""
    backend = EchoBackend()
    try:
        for extra, preface in (((), b""), (("--accept-proxy",), proxy_v2(None, None, local=True))):
            daemon = gateway(backend.address, *extra)
            try:
                host, port = daemon.host_port()
                for reset in (False, True, False):
                    with socket.create_connection((host, port), timeout=5) as probe:
                        probe.sendall(preface)
                        if reset:
                            probe.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                time.sleep(0.3)
                if preface:
                    balancer = Balancer(daemon.address, preface)
                    result = run(["client", "--connect", balancer.address, "--text", "real"])
                    balancer.close()
                else:
                    result = run(["client", "--connect", daemon.address, "--text", "real"])
                check(result.returncode == 0, "the real client beside the checks: %r" % result.stderr)
                daemon.wait_for(r'"event":"close"')
            finally:
                check(daemon.stop() == 0, "gateway did not exit with 0")
            records = daemon.records()
            stop = [r for r in records if r["event"] == "stop"][0]
            check(stop["health_checks"] == 3, "stop line %s" % stop)
            per_link = [r for r in records if r["event"] in ("accept", "connect", "close")]
            check(len(per_link) == 3 and all(r["conn"] == per_link[0]["conn"] for r in per_link),
                  "lines beside the checks: %s" % per_link)
    finally:
        backend.stop()


def rss_series(pid, samples, every):
    values = []
    for _ in range(samples):
        time.sleep(every)
        values.append(resident_kib(pid))
    return values


def settled_series(sample, tolerance, samples=6, every=0.4, deadline=30.0):
    """Samples until a window of `samples` values lies within `tolerance`, and returns
    that window. A value that never settles (memory that keeps growing, a sender that is
    never held back) fails once the deadline has passed: on a loaded machine the stall
    takes longer to come, so no fixed wait decides it."""
    values = []
    give_up = time.monotonic() + deadline
    while True:
        time.sleep(every)
        values = (values + [sample()])[-samples:]
        if len(values) == samples and max(values) - min(values) <= tolerance:
            return values
        check(time.monotonic() < give_up, "no steady window within %.0f s: %s" % (deadline, values))


def case_backpressure():
    """A backend that never reads: the gateway stops reading its clients and its memory
    stays flat. A client that never reads: the gateway stops reading the upstream,
    whose sending stalls, and its memory stays flat."""
    backend = EchoBackend("--never-read")
    daemon = gateway(backend.address, "--idle-timeout", "0")
    load = subprocess.Popen([net_test.ZUNQ, "load", "--connect", daemon.address, "--connections", "16", "--duration",
                             "60", "--pipeline", "8", "--size", "4000", "--timeout", "90", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        series = settled_series(lambda: resident_kib(daemon.process.pid), 1023)
        print("gateway RSS (KiB) with a backend that never reads: %s" % series)
        check(load.poll() is None, "the load ended before the gateway's memory settled")
    finally:
        load.kill()
        load.wait()
        check(daemon.stop() == 0, "gateway did not exit with 0")
        backend.stop()

    written = [0]

    def flooding_side(link):
        link.line()
        reply = (json.dumps({"text": "z" * 8000}) + "\n").encode()
        link.sock.settimeout(30)
        try:
            while True:
                link.sock.sendall(reply)
                written[0] += len(reply)
        except OSError:
            pass

    upstream = Upstream(flooding_side)
    daemon = gateway(upstream.address, "--idle-timeout", "0")
    try:
        request = net_test.encode(["--type", "connect", "--text", "CONNECT|m|h|M.DLL|0|0|||"])
        sock = socket.create_connection(daemon.host_port(), timeout=5)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(request)
        # The upstream's writes stop once every buffer on the way is full.
        stalled = settled_series(lambda: written[0], 0, samples=4, every=0.3)[-1]
        series = rss_series(daemon.process.pid, 5, 0.4)
        print("gateway RSS (KiB) with a client that never reads: %s; upstream wrote %d bytes" % (series, stalled))
        check(max(series) - min(series) < 1024, "resident memory moved by %d KiB" % (max(series) - min(series)))
        check(written[0] == stalled and stalled < 16 << 20, "the upstream kept writing: %d then %d bytes" %
              (stalled, written[0]))
        sock.close()
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")
        upstream.close()


def case_upstream_unreachable():
    """No upstream: the client's link closes with the reason, the gateway goes on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    daemon = gateway("127.0.0.1:%d" % port)
    try:
        for _ in range(2):
            result = run(["client", "--connect", daemon.address, "--text", "x", "--timeout", "5"])
            check(result.returncode == 1, "client without an upstream: exit %d" % result.returncode)
        check(reason_of(daemon).startswith("upstream: ") and "refused" in reason_of(daemon).lower(),
              "reason %r" % reason_of(daemon))
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")


def case_upstream_timeout():
    """An upstream that never completes a connection (its accept queue full): the link
    ends after --connect-timeout with the reason, the client is told by the close."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    filling = []
    for _ in range(4):  # fill the accept queue; the kernel then drops further SYNs
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        filling.append(sock)
    time.sleep(0.2)
    daemon = gateway("127.0.0.1:%d" % port, "--connect-timeout", "0.5")
    try:
        started = time.monotonic()
        result = run(["client", "--connect", daemon.address, "--text", "x", "--timeout", "10"])
        took = time.monotonic() - started
        check(result.returncode == 1 and took < 5, "client: exit %d after %.1f s" % (result.returncode, took))
        check(reason_of(daemon) == "upstream: no connection within 0.5 s", "reason %r" % reason_of(daemon))
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")
        for sock in filling:
            sock.close()
        listener.close()


def metric(text, name):
    found = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
    check(found, "no %s in the metrics:\n%s" % (name, text))
    return float(found.group(1))


def case_service():
    """--config and --print-config, and --metrics: the messages both ways, the bytes,
    the health checks and the upstream refusals as Prometheus reads them."""
    import urllib.request
    backend = EchoBackend()
    with tempfile.NamedTemporaryFile("w", suffix=".toml") as config:
        config.write('listen = "127.0.0.1:0"\nupstream = "%s"\nthreads = 1\njson = true\n'
                     'metrics = "127.0.0.1:0"\nreply-text6 = "cfg"\n' % backend.address)
        config.flush()
        printed = run(["gateway", "--config", config.name, "--print-config"])
        check(printed.returncode == 0 and backend.address in printed.stdout and "cfg" in printed.stdout,
              "--print-config: %r %r" % (printed.stdout, printed.stderr))
        daemon = Daemon(["gateway", "--config", config.name], json_lines=True)
    try:
        result = run(["client", "--connect", daemon.address, "--text", "one", "--text", "two", "--json"])
        reply = json.loads(result.stdout.splitlines()[0])
        check(result.returncode == 0 and reply["record"]["text6"] == "cfg", "client: %r" % result.stdout)
        for _ in range(2):
            socket.create_connection(daemon.host_port(), timeout=5).close()
        daemon.wait_for(r'"reason":"peer closed"')
        time.sleep(0.3)
        metrics_at = json.loads(daemon.first).get("metrics")
        check(metrics_at, "the listen line names no metrics address")
        text = urllib.request.urlopen("http://%s/metrics" % metrics_at, timeout=5).read().decode()
        check(metric(text, 'zunq_messages_total{direction="received"}') == 2 and
              metric(text, 'zunq_messages_total{direction="sent"}') == 2 and
              metric(text, 'zunq_connections_total{outcome="health_check"}') == 2 and
              metric(text, 'zunq_connections_total{outcome="accepted"}') == 1 and
              metric(text, 'zunq_bytes_total{direction="received"}') > 0, "metrics:\n%s" % text)
    finally:
        check(daemon.stop() == 0, "gateway did not exit with 0")
        backend.stop()


def case_shutdown():
    """SIGTERM: every link closes as shutting down, the upstream hears the close event
    with that reason, and the gateway exits with 0."""
    backend = EchoBackend()
    daemon = gateway(backend.address)
    load = subprocess.Popen([net_test.ZUNQ, "load", "--connect", daemon.address, "--connections", "8", "--duration",
                             "20", "--timeout", "5", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        daemon.wait_for(r'"event":"upstream"', count=8)
        time.sleep(0.3)
        check(daemon.stop(signal.SIGTERM) == 0, "gateway did not exit with 0")
        reasons = [r["reason"] for r in closes(daemon)]
        check(reasons == ["shutting down"] * 8, "close reasons %s" % reasons)
        load.communicate(timeout=15)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and \
                len([l for l in backend.lines if l.get("said") == "shutting down"]) < 8:
            time.sleep(0.05)
        check(len([l for l in backend.lines if l.get("said") == "shutting down"]) == 8,
              "the backend's close lines: %s" % [l for l in backend.lines if l.get("event") == "close"])
    finally:
        if load.poll() is None:
            load.kill()
            load.wait()
        backend.stop()


def case_doc_backend():
    """The 20-line backend of doc/deployment.md behind the gateway: zunq client gets its
    texts back in capitals, and a text that is not UTF-8 back as it was."""
    with open(os.path.join(HERE, "..", "..", "doc", "deployment.md")) as page:
        text = page.read()
    block = re.search(r"<!-- doc-backend:[^\n]*\n```python\n(.*?)```", text, re.S)
    check(block, "doc/deployment.md has no marked backend block")
    check(len(block.group(1).splitlines()) <= 22, "the doc's backend grew to %d lines" % len(block.group(1).splitlines()))
    with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
        script.write(block.group(1))
        script.flush()
        backend = subprocess.Popen(["/usr/bin/python3", script.name, "0"], stdout=subprocess.PIPE, text=True)
        try:
            port = int(backend.stdout.readline().split()[-1])
            daemon = gateway("127.0.0.1:%d" % port)
            try:
                result, records = client(daemon, extra=["--user", "doc"], in_bytes=b"hello\n\xff\x80\n")
                check(result.returncode == 0, "client: %r" % result.stderr)
                got = [r.get("payload_hex") or r["payload"].encode().hex() for r in records[1:]]
                check([bytes.fromhex(g) for g in got] == [b"HELLO", b"\xff\x80"], "replies %s" % records[1:])
                opened = backend.stdout.readline().split()
                check(opened[0] == "open" and opened[2] == "doc", "the backend printed %s" % opened)
            finally:
                check(daemon.stop() == 0, "gateway did not exit with 0")
        finally:
            backend.kill()
            backend.wait()


def replay_load(daemon, mode, connections, messages, pipeline):
    """zunq load --replay: each reply compared byte for byte with the one that the load
    generator's own codec expects."""
    result = run(["load", "--connect", daemon.address, "--mode", str(mode), "--connections", str(connections),
                  "--messages", str(messages), "--pipeline", str(pipeline), "--replay", "--reply-prefix", "be: ",
                  "--json"], timeout=60)
    summary = load_summary(result)
    check(result.returncode == 0 and summary["answered"] == connections * messages and summary["lost"] == 0 and
          summary["wrong"] == 0, "load under %d: %s %s" % (mode, summary, result.stderr))


def case_many_links():
    """Many links at once, several messages in flight on each, under ModeWords of cipher
    kinds 0, 2 and 3: the batched gateway's replies are byte for byte those that the
    one-by-one gateway sends, and those that zunq load's own codec expects."""
    backend = EchoBackend("--prefix", "be: ")
    try:
        for mode in (1000, 1002, 1259):
            outputs = []
            for extra in ((), ("--one-by-one",)):
                daemon = gateway(backend.address, *extra, mode=mode)
                try:
                    replay_load(daemon, mode, 48, 60, 8)
                    got = run(["client", "--connect", daemon.address, "--mode", str(mode), "--json", "--text", "a",
                               "--text", "", "--text", "x" * 3000])
                    check(got.returncode == 0, "client under %d: %r" % (mode, got.stderr))
                    # The replies as the client saw them, without the connect reply's key.
                    outputs.append([json.loads(line) for line in got.stdout.splitlines()[1:]])
                finally:
                    check(daemon.stop() == 0, "gateway did not exit with 0")
            check(outputs[0] == outputs[1], "under %d, batched and one by one differ:\n%s\n%s" %
                  (mode, outputs[0], outputs[1]))
    finally:
        backend.stop()


def case_bad_frame_beside_load():
    """A frame refused on one link (a broken header, a body that fails its checksum)
    closes that link with its reason, while a pipelined load on many other links of the
    same workers runs through it without a loss."""
    backend = EchoBackend()
    daemon = gateway(backend.address)
    load = subprocess.Popen([net_test.ZUNQ, "load", "--connect", daemon.address, "--connections", "32",
                             "--duration", "3", "--pipeline", "8", "--json"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    request = net_test.encode(["--type", "connect", "--text", "CONNECT|m|h|M.DLL|0|0|||"])
    text = bytearray(net_test.encode(["--text", "hello there"]))
    broken_header = bytearray(text)
    broken_header[14] ^= 0x55
    broken_body = bytearray(text)
    broken_body[-1] ^= 0x55
    try:
        time.sleep(0.5)
        for bad, words in ((broken_header, "header"), (broken_body, "checksum")):
            before = len(closes(daemon))
            with socket.create_connection(daemon.host_port(), timeout=5) as sock:
                sock.sendall(request)
                check(sock.recv(65536), "no connect reply")
                sock.sendall(text + bad + text)
                check(net_test.closed_by_peer(sock), "the gateway kept the link with a bad frame open")
            daemon.wait_for(r'"event":"close"', count=before + 1)
            reason = [r for r in closes(daemon) if r["messages"] == 1][-1]["reason"]
            check(words in reason, "bad frame: reason %r" % reason)
        out, err = load.communicate(timeout=20)
        summary = json.loads(out.strip().splitlines()[-1])
        check(load.returncode == 0 and summary["answered"] == summary["sent"] > 0 and summary["lost"] == 0 and
              summary["wrong"] == 0, "the load beside them: %s %s" % (summary, err))
    finally:
        if load.poll() is None:
            load.kill()
        check(daemon.stop() == 0, "gateway did not exit with 0")
        backend.stop()


def metrics_of(daemon):
    import urllib.request
    address = json.loads(daemon.first)["metrics"]
    return urllib.request.urlopen("http://%s/metrics" % address, timeout=5).read().decode()


def make_certificates(folder):
    """A CA with a backend certificate (for 127.0.0.1 and localhost) and a client
    certificate under it, and a second CA that issued neither; keys 0600."""
    def req(name, *extra):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=" + name, "-keyout", os.path.join(folder, name + ".key"),
                        "-out", os.path.join(folder, name + ".pem")] + list(extra),
                       check=True, capture_output=True, timeout=30)
        os.chmod(os.path.join(folder, name + ".key"), 0o600)
        return os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")

    ca, ca_key = req("ca")
    other, _ = req("other-ca")
    leaf = ["-CA", ca, "-CAkey", ca_key, "-addext", "basicConstraints=critical,CA:FALSE"]
    server = req("backend", *leaf, "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    client_pair = req("gateway", *leaf, "-addext", "extendedKeyUsage=clientAuth")
    return {"ca": ca, "other": other, "server": server, "client": client_pair}


def tls_backend(certs, maximum=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certs["server"])
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(certs["ca"])
    if maximum:
        context.maximum_version = maximum
    return context


def case_upstream_tls():
    """--upstream-tls to a backend that requires a client certificate: with the right CA
    and certificate every ModeWord runs a load without a loss, under TLS 1.3 and 1.2; a
    wrong CA, a wrong server name and a missing client certificate each close the link
    with the reason and count under upstream_tls; a key file open to others is refused."""
    def echo_side(link):
        link.line()  # the open event
        echo_rest(link)

    with tempfile.TemporaryDirectory() as scratch:
        certs = make_certificates(scratch)
        mutual = ["--upstream-tls", "--upstream-ca", certs["ca"], "--upstream-cert", certs["client"][0],
                  "--upstream-key", certs["client"][1]]
        # --check-config loads the TLS files as a start would, and connects nowhere.
        base = ["gateway", "--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:9", "--check-config"]
        checked = run(base + mutual)
        check(checked.returncode == 0, "the TLS files fail the check: %s" % checked.stderr)
        missing = run(base + ["--upstream-tls", "--upstream-ca", os.path.join(scratch, "none.pem")])
        check(missing.returncode == 2 and "--upstream-ca" in missing.stderr, "a missing CA file passes: %s" %
              missing.stderr)
        for maximum, modes, version in ((None, ALL_MODES, "TLSv1.3"), (ssl.TLSVersion.TLSv1_2, [1259], "TLSv1.2")):
            upstream = Upstream(echo_side, tls_backend(certs, maximum))
            try:
                for mode in modes:
                    daemon = gateway(upstream.address, *mutual, mode=mode)
                    try:
                        result = run(["load", "--connect", daemon.address, "--mode", str(mode), "--connections", "8",
                                      "--messages", "50", "--pipeline", "4", "--json"])
                        summary = load_summary(result)
                        check(result.returncode == 0 and summary["answered"] == 400 and summary["lost"] == 0 and
                              summary["wrong"] == 0, "load under %d over TLS: %s %s" % (mode, summary, result.stderr))
                        line = json.loads(daemon.wait_for(r'"event":"upstream"')[0])
                        check(line.get("tls") == version, "upstream line %s, not %s" % (line, version))
                    finally:
                        check(daemon.stop() == 0, "gateway did not exit with 0")
                check(not upstream.tls_errors, "backend's handshakes: %s" % upstream.tls_errors)
                upstream.check_clean()
            finally:
                upstream.close()

        upstream = Upstream(echo_side, tls_backend(certs))
        refused = [
            # (options, the gateway's reason begins, what the backend's handshake heard:
            # the gateway's alert, or its own refusal of a missing certificate)
            (["--upstream-tls", "--upstream-ca", certs["other"]] + mutual[3:],
             "upstream: certificate verify failed: ", "ALERT_UNKNOWN_CA"),
            (mutual + ["--upstream-server-name", "other.example"],
             "upstream: certificate verify failed: hostname mismatch", "ALERT"),
            (["--upstream-tls", "--upstream-ca", certs["ca"]], "upstream: TLS: ", "DID_NOT_RETURN_A_CERTIFICATE"),
        ]
        try:
            for options, reason, heard in refused:
                before = len(upstream.tls_errors)
                daemon = gateway(upstream.address, "--metrics", "127.0.0.1:0", *options)
                try:
                    result = run(["client", "--connect", daemon.address, "--text", "x"])
                    check(result.returncode == 1, "client through %s: %d" % (options, result.returncode))
                    got = reason_of(daemon)
                    check(got.startswith(reason), "reason %r, not %r..." % (got, reason))
                    check(metric(metrics_of(daemon), 'zunq_refusals_total{reason="upstream_tls"}') == 1,
                          "upstream_tls not counted for %s" % options)
                finally:
                    check(daemon.stop() == 0, "gateway did not exit with 0")
                deadline = time.monotonic() + 5
                while len(upstream.tls_errors) == before and time.monotonic() < deadline:
                    time.sleep(0.05)
                check(len(upstream.tls_errors) == before + 1 and heard in upstream.tls_errors[-1],
                      "backend's handshake for %s: %s, not %s" % (options, upstream.tls_errors[before:], heard))
        finally:
            upstream.close()

        os.chmod(certs["client"][1], 0o644)
        result = run(["gateway", "--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:1"] + mutual)
        check(result.returncode == 2 and "open to other users" in result.stderr,
              "a key open to others: %d %r" % (result.returncode, result.stderr))


def case_peer_limit_behind_balancer():
    """--accept-proxy: the per-peer limit counts the source that each PROXY header names.
    200 silent connections from 6.6.6.6 leave 64 open and 136 refused; a client from
    1.2.3.4 still gets in, and one more from 6.6.6.6 is refused. A header cut short is
    logged as such, and is no health check."""
    backend = EchoBackend()
    daemon = gateway(backend.address, "--accept-proxy", "--handshake-timeout", "60", "--metrics", "127.0.0.1:0")
    silent = []
    try:
        host, port = daemon.host_port()
        for index in range(200):
            sock = socket.create_connection((host, port), timeout=5)
            sock.sendall(proxy_v2(("6.6.6.6", 10000 + index), ("198.51.100.1", 7000)))
            silent.append(sock)
        daemon.wait_for(r'"event":"refuse".*"peer":"6\.6\.6\.6:\d+".*"too many connections from this peer"',
                        count=136, timeout=10)
        honest = Balancer(daemon.address, proxy_v2(("1.2.3.4", 4000), ("198.51.100.1", 7000)))
        result = run(["client", "--connect", honest.address, "--text", "honest"])
        check(result.returncode == 0 and result.stdout == "honest\n", "1.2.3.4: %r %r" % (result.stdout, result.stderr))
        honest.close()
        flood = Balancer(daemon.address, proxy_v2(("6.6.6.6", 9999), ("198.51.100.1", 7000)))
        result = run(["client", "--connect", flood.address, "--text", "more"])
        check(result.returncode == 1, "the 65th from 6.6.6.6: %d %r" % (result.returncode, result.stdout))
        flood.close()
        samples = metrics_of(daemon)
        check(metric(samples, 'zunq_refusals_total{reason="per_peer_limit"}') == 137 and
              metric(samples, 'zunq_connections_total{outcome="refused"}') == 137, "refusals:\n%s" % samples)
        # A PROXY header cut short, then the close.
        with socket.create_connection((host, port), timeout=5) as cut:
            cut.sendall(proxy_v2(("6.6.6.7", 1), ("198.51.100.1", 7000))[:20])
            time.sleep(0.1)
        daemon.wait_for(r'"event":"close".*"reason":"peer closed inside the PROXY header"')
        check(metric(metrics_of(daemon), 'zunq_connections_total{outcome="health_check"}') == 0,
              "a cut header counted as a health check")
    finally:
        for sock in silent:
            sock.close()
        check(daemon.stop() == 0, "gateway did not exit with 0")
        backend.stop()


def case_message_rate():
    """--max-message-rate holds each server's client to the rate (burst as many): a load
    of 500 messages at 200 a second takes at least 1.5 s, loses nothing, and the pauses
    are counted; serve, proxy and gateway alike."""
    backend = EchoBackend()
    serve = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1"])
    try:
        servers = [
            ["serve", "--listen", "127.0.0.1:0"],
            ["proxy", "--listen", "127.0.0.1:0", "--connect", serve.address, "--quiet"],
            ["gateway", "--listen", "127.0.0.1:0", "--upstream", backend.address] + GATEWAY_EXTRA,
        ]
        for args in servers:
            daemon = Daemon(args + ["--max-message-rate", "200", "--metrics", "127.0.0.1:0", "--json"], True)
            try:
                started = time.monotonic()
                result = run(["load", "--connect", daemon.address, "--connections", "1", "--messages", "500",
                              "--pipeline", "8", "--json"])
                took = time.monotonic() - started
                summary = load_summary(result)
                check(result.returncode == 0 and summary["answered"] == 500 and summary["lost"] == 0,
                      "%s: %s %s" % (args[0], summary, result.stderr))
                check(took >= 1.4, "%s: 500 messages at 200/s took %.2f s" % (args[0], took))
                check(metric(metrics_of(daemon), "zunq_rate_limited_total") > 0, "%s: no pause counted" % args[0])
            finally:
                check(daemon.stop() == 0, "%s did not exit with 0" % args[0])
    finally:
        serve.stop()
        backend.stop()


def case_haproxy_source_limit():
    """The per-source limit of doc/deployment.md's haproxy.cfg, run by HAProxy in front
    of a gateway: 64 silent connections from one address get through, the 65th is
    refused by HAProxy before the gateway sees it, and a client still gets in once one
    of them closes; the gateway logs the client's own address."""
    import shutil
    if not shutil.which("haproxy"):
        raise Failure("haproxy is not installed (scripts/setup.sh installs it)")
    with open(os.path.join(HERE, "..", "..", "doc", "deployment.md")) as page:
        text = page.read()
    config = text[text.index("## Behind HAProxy"):].split("```")[1]
    limits = [line.strip() for line in config.splitlines()
              if line.strip().startswith(("stick-table", "tcp-request connection"))]
    check(len(limits) >= 3 and any("conn_cur" in line for line in limits) and
          any("conn_rate" in line for line in limits), "no per-source limit in the haproxy.cfg: %s" % limits)
    backend = EchoBackend()
    daemon = gateway(backend.address, "--accept-proxy", "--max-connections-per-peer", "0", "--handshake-timeout", "60")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with tempfile.TemporaryDirectory() as scratch:
        cfg = os.path.join(scratch, "haproxy.cfg")
        with open(cfg, "w") as out:
            out.write("defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n"
                      "    timeout server 60s\n\nfrontend zunq\n    bind 127.0.0.1:%d\n" % port)
            out.write("".join("    %s\n" % line for line in limits))
            out.write("    default_backend gateways\n\nbackend gateways\n"
                      "    server gw1 %s send-proxy-v2\n" % daemon.address)
        haproxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        silent = []
        try:
            deadline = time.monotonic() + 5
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    check(time.monotonic() < deadline and haproxy.poll() is None, "haproxy did not start")
                    time.sleep(0.05)
            time.sleep(0.3)  # the probe's connection has ended at HAProxy too
            for _ in range(64):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            time.sleep(0.5)
            result = run(["client", "--connect", "127.0.0.1:%d" % port, "--text", "65th", "--timeout", "5"])
            check(result.returncode == 1, "the 65th connection from one address: %d %r" % (result.returncode,
                                                                                           result.stdout))
            silent.pop().close()
            time.sleep(0.3)
            result = run(["client", "--connect", "127.0.0.1:%d" % port, "--text", "back", "--timeout", "5"])
            check(result.returncode == 0 and result.stdout == "back\n", "a client once there is room: %r %r" %
                  (result.stdout, result.stderr))
            accept = [r for r in daemon.records() if r.get("event") == "connect"]
            check(accept and accept[-1]["peer"].startswith("127.0.0.1:"), "the gateway's connect line: %s" % accept)
        finally:
            for sock in silent:
                sock.close()
            haproxy.terminate()
            haproxy.wait(timeout=10)
            check(daemon.stop() == 0, "gateway did not exit with 0")
            backend.stop()


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    if "--one-by-one" in sys.argv:
        sys.argv.remove("--one-by-one")
        GATEWAY_EXTRA.append("--one-by-one")
    sys.exit(net_test.run_cases(CASES, CASE_LIMIT))
