#!/usr/bin/env python3
"""End-to-end tests of zunq serve, client, load and proxy over loopback TCP.

    net_test.py --zunq PATH CASE [ARG]

Every address is 127.0.0.1 (or ::1), every port comes from port 0 and is read from the
server's first output line, and every case stops by itself: each child process has a
time limit and the whole case runs under an alarm.
"""
import argparse
import binascii
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ALL_MODES = [1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259]
CASE_LIMIT = 60  # seconds for a whole case
# Every server log line begins with its time (UTC, RFC 3339, milliseconds) and level.
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
LEVELS = ("error", "warn", "info", "debug")
ZUNQ = None


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Daemon:
    """A zunq serve or zunq proxy child: its address from the first line, then every
    later log line collected by a reader thread."""

    def __init__(self, args, json_lines=False):
        self.args = args
        self.process = subprocess.Popen([ZUNQ] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.json = json_lines
        self.lines = []
        self.lock = threading.Lock()
        first = self._first_line()
        self.first = first
        address = json.loads(first)["address"] if json_lines else re.search(r"address=(\S+)", first).group(1)
        self.address = address
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()

    def _first_line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        if not ready:
            self.process.kill()
            raise Failure("%s printed no address line" % " ".join(self.args))
        line = self.process.stdout.readline()
        if "listen" not in line:
            self.process.kill()
            raise Failure("first line is not the listen line: %r (stderr %r)" % (line, self.process.stderr.read()))
        return line

    def _collect(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self.lock:
            return list(self.lines)

    def records(self):
        """The JSON log lines, each checked for its time and level first and without them."""
        records = []
        for line in self.log():
            record = json.loads(line)
            stamp = list(record)[:2]
            if stamp != ["ts", "level"] or not STAMP.match(record["ts"]) or record["level"] not in LEVELS:
                raise Failure("log line without its time and level first: %r" % line)
            del record["ts"], record["level"]
            records.append(record)
        return records

    def wait_for(self, pattern, timeout=5.0, count=1):
        """The first `count` log lines matching the regex, waiting up to timeout."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.log() if re.search(pattern, line)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise Failure("no log line matching %r within %.1f s; log:\n  %s" %
                              (pattern, timeout, "\n  ".join(self.log())))
            time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("%s did not stop within %.1f s of signal %d" % (self.args[0], timeout, sig))
        self.thread.join(2)
        return code

    def host_port(self):
        host, port = self.address.rsplit(":", 1)
        return host.strip("[]"), int(port)


def serve(*extra, mode=1000, json_lines=False):
    args = ["serve", "--listen", "127.0.0.1:0", "--mode", str(mode), "--threads", "2"] + list(extra)
    if json_lines:
        args.append("--json")
    return Daemon(args, json_lines)


def run(args, timeout=30, stdin=None):
    try:
        return subprocess.run([ZUNQ] + args, input=stdin, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("zunq %s did not finish within %d s" % (" ".join(args), timeout))


def load_summary(result):
    check(result.stdout.strip(), "load printed no summary (stderr %r)" % result.stderr)
    return json.loads(result.stdout.strip().splitlines()[-1])


def encode(args):
    """A packet from zunq encode (hex on standard output)."""
    result = run(["encode"] + args)
    check(result.returncode == 0, "zunq encode %s: %s" % (args, result.stderr))
    return bytes.fromhex(result.stdout)


def header(type_=3, kind=0, uncompressed=0, stored=0, mask=0):
    """A frame header with its CRC-16/XMODEM; the caller may break it afterwards."""
    head = bytes([type_, 0x09, 0, 1, kind, 0]) + uncompressed.to_bytes(2, "little") + \
        stored.to_bytes(2, "little") + mask.to_bytes(4, "little")
    return head + binascii.crc_hqx(head, 0).to_bytes(2, "big")


def connect_raw(daemon):
    return socket.create_connection(daemon.host_port(), timeout=5)


def closed_by_peer(sock, timeout=5.0):
    """True when the peer closes the socket (EOF or reset) within timeout."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def client_round_trip(daemon, mode=1000, texts=("ping",), extra=()):
    args = ["client", "--connect", daemon.address, "--mode", str(mode)] + list(extra)
    for text in texts:
        args += ["--text", text]
    result = run(args, timeout=15)
    check(result.returncode == 0, "client under %d: exit %d, stderr %r" % (mode, result.returncode, result.stderr))
    check(not texts or "event=close reason=\"closed\" messages=%d " % len(texts) in result.stderr,
          "client close line for %d messages: %r" % (len(texts), result.stderr))
    return result.stdout


def key_file(directory, seed):
    path = os.path.join(directory, "link.key")
    block = bytes([1 + seed % 250]) + random.Random(seed).randbytes(31)
    with open(path, "wb") as out:
        out.write(block)
    os.chmod(path, 0o600)
    return path


# ---- cases ----

def case_load(mode):
    """64 links x 200 messages under one ModeWord: everything answered, nothing else."""
    mode = int(mode)
    daemon = serve(mode=mode, json_lines=True)
    try:
        result = run(["load", "--connect", daemon.address, "--mode", str(mode), "--connections", "64",
                      "--messages", "200", "--pipeline", "8", "--threads", "2", "--json"], timeout=60)
        summary = load_summary(result)
        check(result.returncode == 0, "load exit %d: %s %s" % (result.returncode, summary, result.stderr))
        expected = {"sent": 12800, "answered": 12800, "wrong": 0, "refused": 0, "lost": 0, "failed_connections": 0}
        for name, value in expected.items():
            check(summary[name] == value, "%s = %s, expected %s" % (name, summary[name], value))
        kind1 = (mode - 1000) & 0xFF == 1
        check(summary["pipeline"] == (1 if kind1 else 8), "pipeline %s under %d" % (summary["pipeline"], mode))
        check(("clamped to 1" in result.stderr) == kind1, "clamp notice under %d: %r" % (mode, result.stderr))
        daemon.wait_for(r'"event":"close".*"reason":"peer closed"', count=64)
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


def case_raw_echo():
    """serve --raw-echo sends every frame back as it came, load --raw compares the bytes."""
    daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--raw-echo", "--threads", "2"])
    try:
        for mode, pipeline in ((1002, 8), (1257, 4)):
            result = run(["load", "--connect", daemon.address, "--raw", "--mode", str(mode), "--connections", "16",
                          "--messages", "300", "--pipeline", str(pipeline), "--size", "64", "--json"])
            summary = load_summary(result)
            check(result.returncode == 0 and summary["answered"] == 4800 and summary["wrong"] == 0,
                  "raw load under %d: %s %s" % (mode, summary, result.stderr))
        # A frame that claims more than any header passes is still echoed whole.
        with connect_raw(daemon) as sock:
            frame = header(stored=20000) + bytes(20000)
            sock.sendall(frame)
            echoed = b""
            sock.settimeout(5)
            while len(echoed) < len(frame):
                chunk = sock.recv(65536)
                check(chunk, "raw echo closed before the whole frame came back")
                echoed += chunk
            check(echoed == frame, "raw echo altered the frame")
    finally:
        check(daemon.stop() == 0, "serve --raw-echo did not exit with 0")


def case_replay():
    """load --replay sends frames made once per link and compares the replies with the
    reply frames it made beside them: equal to serve's replies byte for byte, under the
    default exchange and a shared key, with and without a reply prefix; a reply that
    differs counts as wrong; cipher kind 1 is refused."""
    with tempfile.TemporaryDirectory() as scratch:
        for mode, key, prefix in ((1002, [], ""), (1259, ["--key-file", key_file(scratch, 7)], "re: "),
                                  (1003, [], "")):
            served = ["--reply-prefix", prefix] if prefix else []
            daemon = serve(*(key + served), mode=mode)
            try:
                for told, clean in ((prefix, True), ("other: ", False)):
                    result = run(["load", "--connect", daemon.address, "--mode", str(mode), "--replay",
                                  "--connections", "8", "--messages", "50", "--pipeline", "4", "--json",
                                  "--reply-prefix", told] + key)
                    summary = load_summary(result)
                    check(summary["load"] == "replay" and summary["sent"] == 400, "replay under %d: %s" % (mode, summary))
                    if clean:
                        check(result.returncode == 0 and summary["answered"] == 400 and summary["wrong"] == 0,
                              "replay under %d: %s %s" % (mode, summary, result.stderr))
                    else:
                        check(result.returncode != 0 and summary["wrong"] == 400,
                              "replay with the wrong prefix under %d: %s" % (mode, summary))
            finally:
                check(daemon.stop() == 0, "serve did not exit with 0")
    result = run(["load", "--connect", "127.0.0.1:9", "--mode", "1001", "--replay"])
    check(result.returncode == 2 and "cipher kind 1" in result.stderr, "replay under kind 1: %r" % result.stderr)


def case_client_round_trips():
    """Replies compared with the expected ones: --text, --in, standard input, --json, the
    reply prefix, and links that start from a shared key file."""
    with tempfile.TemporaryDirectory() as scratch:
        daemon = serve("--reply-prefix", "re: ")
        try:
            texts = ["hello", "", "a|b|c", "x" * 300, "caf\u00e9"]
            got = client_round_trip(daemon, texts=texts)
            check(got == "".join("re: %s\n" % t for t in texts), "replies to --text: %r" % got)
            lines = os.path.join(scratch, "lines.txt")
            with open(lines, "w") as out:
                out.write("one\r\ntwo\nthree")
            got = client_round_trip(daemon, extra=["--in", lines], texts=())
            check(got == "re: one\nre: two\nre: three\n", "replies to --in: %r" % got)
            result = run(["client", "--connect", daemon.address], stdin="first\nsecond\n")
            check(result.returncode == 0 and result.stdout == "re: first\nre: second\n",
                  "replies to standard input: %r %r" % (result.stdout, result.stderr))
            records = [json.loads(line) for line in
                       client_round_trip(daemon, texts=["j1", "j2"], extra=["--json"]).splitlines()]
            check([r["type"] for r in records] == ["connect-reply", "text-reply", "text-reply"] and
                  [r.get("payload") for r in records[1:]] == ["re: j1", "re: j2"] and
                  records[0]["printed"] == "CONNECT|Y|ACCEPTED|1|", "--json records: %r" % records)
            # zunq decode's schema: offsets in the server's stream, frame lengths, results.
            check([r["offset"] for r in records[1:]] == [records[0]["frame"], records[0]["frame"] + records[1]["frame"]]
                  and [r["result"] for r in records] == [21, 6, 6] and "key_block" not in records[0]["record"],
                  "--json records beside zunq decode's: %r" % records)
            daemon.wait_for(r'event=connect .*user="zunq"')
        finally:
            check(daemon.stop() == 0, "serve did not exit with 0")
        for seed, mode in enumerate((1001, 1002, 1259)):
            key = key_file(scratch, seed)
            with open(key, "rb") as stored:
                key_bytes = stored.read()
            daemon = serve("--key-file", key, mode=mode)
            try:
                texts = ["shared %d" % n for n in range(5)]
                got = client_round_trip(daemon, mode=mode, texts=texts,
                                        extra=["--key-file", key, "--user", "keyed", "--module", "K.DLL"])
                check(got == "".join(t + "\n" for t in texts), "shared key under %d: %r" % (mode, got))
                # Without the key the exchange fails, and the server says why.
                result = run(["client", "--connect", daemon.address, "--mode", str(mode), "--text", "x"])
                check(result.returncode == 1, "default-key client against a keyed server: exit %d" % result.returncode)
                daemon.wait_for(r'reason="connect refused: body checksum \(wrong key\?\)"')
                with open(key, "rb") as stored:
                    check(stored.read() == key_bytes, "the key file was written to")
            finally:
                check(daemon.stop() == 0, "serve did not exit with 0")


def case_client_exit_status():
    """0 all answered, 1 refused or lost, 2 bad usage."""
    daemon = serve(mode=1002)
    try:
        result = run(["client", "--connect", daemon.address, "--mode", "1000", "--text", "x"])
        check(result.returncode == 1, "mode the server refuses: exit %d" % result.returncode)
        daemon.wait_for(r'reason="mode 1000 not served \(serving 1002\)"')
        for args in (["--connect", "127.0.0.1"], ["--connect", "::1:5"], ["--connect", daemon.address, "--mode", "1004"],
                     ["--connect", daemon.address, "--mode", "1002", "--text", "y" * 8191],
                     ["--connect", daemon.address, "--key-file", "/nonexistent/key"], ["--bogus"]):
            result = run(["client"] + args)
            check(result.returncode == 2, "client %s: exit %d, expected 2" % (args, result.returncode))
    finally:
        daemon.stop()
    # Nobody listens on a port that was just closed.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    result = run(["client", "--connect", "127.0.0.1:%d" % port, "--text", "x"])
    check(result.returncode == 1 and "cannot connect" in result.stderr, "no server: %d %r" %
          (result.returncode, result.stderr))


def case_shutdown_mid_load():
    """SIGTERM while a load runs: serve stops accepting, closes every link as shutting
    down within its second of grace, and exits with 0; the load reports the losses."""
    daemon = serve()
    load = subprocess.Popen([ZUNQ, "load", "--connect", daemon.address, "--connections", "32", "--duration", "20",
                             "--pipeline", "4", "--timeout", "5", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        daemon.wait_for(r"event=connect ", count=32)
        time.sleep(0.3)
        started = time.monotonic()
        check(daemon.stop(signal.SIGTERM, timeout=5) == 0, "serve did not exit with 0 after SIGTERM")
        took = time.monotonic() - started
        check(took < 3.0, "shutdown took %.2f s" % took)
        closes = daemon.wait_for(r"event=close ", count=32)
        check(all("shutting down" in line for line in closes), "close reasons: %s" % closes)
        daemon.wait_for(r"event=shutdown")
        out, err = load.communicate(timeout=15)
        check(load.returncode == 1, "load after the server's shutdown: exit %d" % load.returncode)
        summary = json.loads(out.strip().splitlines()[-1])
        check(summary["answered"] > 0 and summary["failed_connections"] == 32, "load summary: %s" % summary)
        check(summary["sent"] == summary["answered"] + summary["lost"] + summary["wrong"] + summary["refused"],
              "counts do not add up: %s" % summary)
    finally:
        if load.poll() is None:
            load.kill()
            load.wait()


def case_proxy(mode):
    """client -> proxy -> serve: every reply arrives, and the proxy's log holds every text
    in order in both directions, under the default-key exchange and a shared key."""
    mode = int(mode)
    with tempfile.TemporaryDirectory() as scratch:
        for keyed in (False, True):
            key = ["--key-file", key_file(scratch, mode)] if keyed else []
            daemon = serve(*key, mode=mode)
            proxy = Daemon(["proxy", "--listen", "127.0.0.1:0", "--connect", daemon.address, "--json"] + key, True)
            try:
                texts = ["message %d %s" % (n, "z" * (n * 37 % 200)) for n in range(12)] + [""]
                got = client_round_trip(proxy, mode=mode, texts=texts, extra=key + ["--host", "proxied"])
                check(got == "".join(t + "\n" for t in texts), "replies through the proxy: %r" % got)
                proxy.wait_for(r'"direction":"server>client".*"type":"(empty|text)-reply"', count=len(texts))
                frames = [r for r in proxy.records() if "direction" in r]
                check(all(r["status"] == "ok" for r in frames), "frames not decoded: %s" %
                      [r for r in frames if r["status"] != "ok"])
                up = [r.get("payload", "") for r in frames if r["direction"] == "client>server" and "type" in r
                      and r["type"] in ("text", "empty")]
                down = [r.get("payload", "") for r in frames if r["direction"] == "server>client"
                        and r["type"] in ("text-reply", "empty-reply")]
                check(up == texts and down == texts, "proxy log texts: %r / %r" % (up, down))
                connect = [r for r in frames if r["type"] == "connect"]
                check(len(connect) == 1 and connect[0]["record"]["text2"] == "proxied" and
                      connect[0]["record_mode"] == mode, "connect record in the proxy log: %s" % connect)
                names = [name for r in frames for name in list(r) + list(r.get("record", {}))]
                check(not any("key" in name for name in names), "key material in the proxy log")
                # One counting rule: the client's text messages, connect exchange left out.
                proxy.wait_for(r'"event":"close"')
                proxy_close = [r for r in proxy.records() if r.get("event") == "close"]
                serve_close = daemon.wait_for(r"event=close ")
                check([r["messages"] for r in proxy_close] == [len(texts)] and
                      "messages=%d " % len(texts) in serve_close[0], "messages= of proxy %s and serve %s, %d sent" %
                      (proxy_close, serve_close, len(texts)))
            finally:
                proxy.stop()
                daemon.stop()


def case_proxy_undecipherable():
    """A frame the proxy cannot decipher is forwarded all the same and logged with why."""
    with tempfile.TemporaryDirectory() as scratch:
        key = key_file(scratch, 7)
        daemon = serve("--key-file", key, mode=1002)
        proxy = Daemon(["proxy", "--listen", "127.0.0.1:0", "--connect", daemon.address])  # no key: it cannot follow
        try:
            got = client_round_trip(proxy, mode=1002, texts=["secret"], extra=["--key-file", key])
            check(got == "secret\n", "reply through a proxy without the key: %r" % got)
            proxy.wait_for(r'direction=client>server .*status=refused .*reason="body checksum does not match')
        finally:
            proxy.stop()
            daemon.stop()


class Listener:
    """A loopback listener that hands each connection to answer() on a thread of its own."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(10)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            while True:
                peer, _ = self.listener.accept()
                threading.Thread(target=self.answer, args=(peer,), daemon=True).start()
        except OSError:
            pass

    def answer(self, peer):
        raise NotImplementedError

    def close(self):
        self.listener.close()


class Sink(Listener):
    """Takes every connection and reads it to its end, answering nothing."""

    def answer(self, peer):
        with peer:
            peer.settimeout(10)
            try:
                while peer.recv(65536):
                    pass
            except OSError:
                pass


def case_proxy_same_schema():
    """The proxy's JSON line for a frame holds the fields of `zunq decode --json` for the
    same frame, in the same order and with the same values, after conn (and with its own
    direction names): connect records, texts, an empty text, a body refused under another
    key, a connect reply that installs a new key block, and a text under that block."""
    with tempfile.TemporaryDirectory() as scratch:
        key = key_file(scratch, 21)
        os.chmod(key, 0o600)
        sending, other = os.path.join(scratch, "sending.key"), os.path.join(scratch, "other.key")
        for path, block in ((sending, open(key, "rb").read()), (other, bytes([7]) + bytes(range(31)))):
            with open(path, "wb") as out:
                out.write(block)
            os.chmod(path, 0o600)
        frames = [("--key-file", sending, "--type", "connect", "--text", "CONNECT|u|h|M.DLL|4|5|six|||"),
                  ("--key-file", sending, "--text", "caf\u00e9 \x01"),
                  ("--key-file", sending, "--type", "empty"),
                  ("--key-file", other, "--text", "under another key"),
                  ("--key-file", sending, "--type", "connect-reply", "--text", "CONNRSP|1|Y|OK|ACCEPTED|s|x"),
                  ("--key-file", sending, "--type", "text-reply", "--text", "after the reply")]
        stream = b"".join(encode(["--mode", "1002"] + list(args)) for args in frames)
        path = os.path.join(scratch, "stream.bin")
        with open(path, "wb") as out:
            out.write(stream)
        decoding = os.path.join(scratch, "decoding.key")
        with open(decoding, "wb") as out:
            out.write(open(key, "rb").read())
        os.chmod(decoding, 0o600)
        result = run(["decode", "--json", "--key-file", decoding, "--in", "client=" + path])
        expected = [json.loads(line) for line in result.stdout.splitlines()]
        expected = [r for r in expected if r["status"] != "end"]
        check(len(expected) == len(frames) and [r["status"] for r in expected].count("refused") == 1,
              "zunq decode of the stream: %s %r" % (expected, result.stderr))
        sink = Sink()
        proxy = Daemon(["proxy", "--listen", "127.0.0.1:0", "--connect", sink.address, "--json", "--key-file", key],
                       True)
        try:
            with connect_raw(proxy) as sock:
                sock.sendall(stream)
                proxy.wait_for(r'"direction":"client>server"', count=len(frames))
            seen = [r for r in proxy.records() if "direction" in r]
            for got, want in zip(seen, expected):
                check(list(got)[:2] == ["conn", "direction"] and got["direction"] == "client>server",
                      "proxy line %s" % got)
                del got["conn"]
                got["direction"] = want["direction"]
                check(list(got) == list(want), "field names: proxy %s, decode %s" % (list(got), list(want)))
                check(got == want, "values: proxy %s, decode %s" % (got, want))
        finally:
            proxy.stop()
            sink.close()


def hostile_peer_case(send, reason):
    """The server closes a hostile peer's link with the reason, and keeps serving."""
    daemon = serve("--idle-timeout", "5")
    try:
        with connect_raw(daemon) as sock:
            send(sock)
            check(closed_by_peer(sock), "the server did not close the link")
        daemon.wait_for(r"event=close conn=1 reason=\"%s" % reason)
        client_round_trip(daemon, texts=["still serving"])
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


def case_refused_header():
    broken = bytearray(header(stored=5, uncompressed=5) + b"hello")
    broken[14] ^= 0x55
    hostile_peer_case(lambda sock: sock.sendall(bytes(broken)), "header refused: ")


def case_huge_claim():
    """A header (checksum right) that claims 65,552 bytes is refused at its 16 bytes:
    nothing waits for, or buffers, the body it claims."""
    claim = header(kind=2, uncompressed=8192, stored=0xFFFF)
    hostile_peer_case(lambda sock: sock.sendall(claim), "header refused: ")


def case_random_connect():
    junk = random.Random(13).randbytes(600)
    hostile_peer_case(lambda sock: sock.sendall(junk), "header refused: ")


def case_trickle_idle():
    """A peer that sends a connect request one byte at a time never completes a message,
    so the idle timer (which whole messages restart, bytes do not) closes it."""
    request = encode(["--type", "connect", "--text", "CONNECT|slow|h|S.DLL|0|0|||"])
    daemon = serve("--idle-timeout", "1")
    try:
        with connect_raw(daemon) as sock:
            started = time.monotonic()
            closed = False
            for byte in request:
                try:
                    sock.send(bytes([byte]))
                except OSError:
                    closed = True
                    break
                time.sleep(0.1)
                if time.monotonic() - started > 4:
                    break
            check(closed or closed_by_peer(sock, 3), "the trickling peer was not closed")
        took = time.monotonic() - started
        check(took < 3.5, "closed after %.1f s with an idle timeout of 1 s" % took)
        daemon.wait_for(r'event=close conn=1 reason="idle"')
        client_round_trip(daemon, texts=["after the trickle"])
    finally:
        daemon.stop()


def case_max_connections():
    """Past --max-connections a silent peer is refused with a log line; the open ones
    are not touched, and a place that frees up can be taken."""
    daemon = serve("--max-connections", "3", "--idle-timeout", "30")
    try:
        silent = [connect_raw(daemon) for _ in range(3)]
        daemon.wait_for(r"event=accept ", count=3)
        try:  # refused with a reset, which may come before the connect returns here
            extra = connect_raw(daemon)
            check(closed_by_peer(extra), "the connection past the limit stayed open")
        except ConnectionResetError:
            extra = socket.socket()
        daemon.wait_for(r'event=refuse conn=4 .*reason="too many connections"')
        check(not any("event=close" in line for line in daemon.log()), "an open link was closed")
        silent[0].close()
        daemon.wait_for(r"event=close conn=1 ")
        client_round_trip(daemon, texts=["in the freed place"])
        check(not any(re.search(r"event=close conn=[23] ", line) for line in daemon.log()),
              "a silent link was closed")
        for sock in silent[1:] + [extra]:
            sock.close()
    finally:
        daemon.stop()


def case_client_killed_mid_frame():
    """A peer that dies inside a frame: the server logs it and goes on."""
    request = encode(["--type", "connect", "--text", "CONNECT|gone|h|G.DLL|0|0|||"])
    daemon = serve()
    try:
        peer = subprocess.Popen([sys.executable, "-c",
                                 "import socket,sys,time\n"
                                 "s=socket.create_connection(('127.0.0.1',%d))\n"
                                 "s.sendall(bytes.fromhex(sys.argv[1]))\n"
                                 "time.sleep(30)\n" % daemon.host_port()[1],
                                 request[:100].hex()])
        daemon.wait_for(r"event=accept conn=1 ")
        time.sleep(0.2)
        peer.kill()
        peer.wait()
        daemon.wait_for(r'event=close conn=1 reason="peer closed inside a frame \(100 bytes unread\)"')
        client_round_trip(daemon, texts=["next client"])
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


class FakeServer(Listener):
    """A listener that answers the connect request with a good reply (cipher kind 0),
    then sends only the first bytes of a text reply and closes."""

    def __init__(self):
        self.reply = encode(["--type", "connect-reply", "--text", "CONNRSP|1|Y|OK|ACCEPTED|fake|x"])
        self.partial = encode(["--type", "text-reply", "--text", "the reply that never ends"])[:20]
        super().__init__()

    def answer(self, peer):
        with peer:
            peer.settimeout(5)
            got = b""
            while len(got) < 446:  # the connect request under 1000
                chunk = peer.recv(4096)
                if not chunk:
                    return
                got += chunk
            peer.sendall(self.reply)
            if peer.recv(4096):
                peer.sendall(self.partial)


def case_server_killed_mid_reply():
    """A server that dies inside a reply: client and load report it and exit with 1."""
    fake = FakeServer()
    try:
        result = run(["client", "--connect", fake.address, "--text", "hello"], timeout=15)
        check(result.returncode == 1 and "inside a frame" in result.stderr,
              "client: exit %d, %r" % (result.returncode, result.stderr))
        result = run(["load", "--connect", fake.address, "--connections", "4", "--messages", "5", "--json"])
        summary = load_summary(result)
        check(result.returncode == 1 and summary["failed_connections"] == 4 and summary["lost"] == 4,
              "load: exit %d, %s" % (result.returncode, summary))
    finally:
        fake.close()
    # And a real server killed outright in the middle of a load.
    daemon = serve()
    load = subprocess.Popen([ZUNQ, "load", "--connect", daemon.address, "--connections", "8", "--duration", "20",
                             "--timeout", "5", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        daemon.wait_for(r"event=connect ", count=8)
        time.sleep(0.2)
        daemon.stop(signal.SIGKILL)
        out, _ = load.communicate(timeout=15)
        summary = json.loads(out.strip().splitlines()[-1])
        check(load.returncode == 1 and summary["failed_connections"] == 8, "load: %d %s" % (load.returncode, summary))
    finally:
        if load.poll() is None:
            load.kill()
            load.wait()


NUMBER_TEXT = re.compile(r"^-?[0-9]+(\.[0-9]+)?$")
# Fields whose values are texts or hex even where they happen to look like numbers.
TEXT_FIELDS = {"payload", "payload_hex", "printed", "reason", "address", "peer", "upstream", "body", "mask_hex",
               "text1", "text2", "text3", "text4", "text5", "text6", "text7", "text8", "module", "user", "host"}


def check_json_types(line, numbers, where):
    """Parses one JSON line; every field in numbers is a JSON number, and no other field
    holds a number written as a string."""
    record = json.loads(line)

    def walk(value, name):
        if isinstance(value, dict):
            for key, inner in value.items():
                walk(inner, key)
        elif isinstance(value, str) and name not in TEXT_FIELDS:
            check(not NUMBER_TEXT.match(value), "%s: %s is the string %r, not a number: %s" % (where, name, value, line))
    walk(record, "")
    for name in numbers:
        if name in record:
            check(type(record[name]) in (int, float), "%s: %s is %r: %s" % (where, name, record[name], line))
    return record


def case_json_numbers():
    """Every JSON output of serve, client, load, proxy, decode and inspect parses, and its
    numbers are JSON numbers: `.seconds + 1` works."""
    counts = ("conn", "messages", "seconds", "mode", "threads", "worker", "offset", "frame", "result", "open")
    daemon = serve(mode=1002, json_lines=True)
    proxy = Daemon(["proxy", "--listen", "127.0.0.1:0", "--connect", daemon.address, "--json"], True)
    try:
        load = run(["load", "--connect", proxy.address, "--mode", "1002", "--connections", "2", "--messages", "5",
                    "--json"])
        check(load.returncode == 0, "load: %s" % load.stderr)
        summary = check_json_types(load.stdout.strip().splitlines()[-1],
                                   ("seconds", "msg_per_s", "p50_us", "p99_us", "max_us", "sent", "answered"), "load")
        check(summary["seconds"] + 1 > 1 and summary["answered"] == 10, "load summary %s" % summary)
        replies = client_round_trip(proxy, mode=1002, texts=["one", ""], extra=["--json"])
        for line in replies.splitlines():
            check_json_types(line, counts, "client")
        daemon.wait_for(r'"event":"close"', count=3)
        proxy.wait_for(r'"event":"close"', count=3)
    finally:
        proxy.stop()
        daemon.stop()
    for name, owner in (("serve", daemon), ("proxy", proxy)):
        closes = 0
        for line in owner.log():
            record = check_json_types(line, counts, name)
            if record.get("event") == "close":
                closes += 1
                check(isinstance(record["seconds"], float) and isinstance(record["messages"], int),
                      "%s close line %s" % (name, record))
        check(closes == 3, "%s logged %d close lines" % (name, closes))
    packet = encode(["--mode", "1002", "--text", "12345"])
    for command in (["decode", "--json"], ["inspect", "--json"]):
        result = subprocess.run([ZUNQ] + command + ["--hex"], input=packet.hex(), capture_output=True, text=True,
                                timeout=10)
        check(result.returncode == 0 and result.stdout, "%s: %s" % (command, result.stderr))
        for line in result.stdout.splitlines():
            check_json_types(line, counts, command[0])


class Replier(Listener):
    """Answers the connect request with fixed bytes, or with nothing at all (None)."""

    def __init__(self, reply):
        self.reply = reply
        super().__init__()

    def answer(self, peer):
        with peer:
            peer.settimeout(10)
            try:
                peer.recv(65536)
                if self.reply is not None:
                    peer.sendall(self.reply)
                while peer.recv(65536):
                    pass
            except OSError:
                pass


def case_failure_reasons():
    """Each way a connect exchange fails, as the server logs it and as the client tells it:
    a wrong key, a missing key, a ModeWord not served, the connection limit, a reply
    refused under another key, and no answer at all."""
    wrong_key = ("right after the connect request", "wrong key", "ModeWord")
    with tempfile.TemporaryDirectory() as scratch:
        key = key_file(scratch, 3)
        other = os.path.join(scratch, "other.key")
        with open(other, "wb") as out:
            out.write(bytes([9]) + bytes(range(31)))
        os.chmod(other, 0o600)
        cases = [  # server options, client options, the server's reason, what the client says
            (["--mode", "1003", "--key-file", key], ["--mode", "1003", "--key-file", other],
             "connect refused: body checksum (wrong key?)", wrong_key),
            (["--mode", "1003", "--key-file", key], ["--mode", "1003"],
             "connect refused: body checksum (wrong key?)", wrong_key),
            (["--mode", "1001"], ["--mode", "1003"], "mode 1003 not served (serving 1001)", wrong_key),
            (["--mode", "1001", "--key-file", key], ["--mode", "1259", "--key-file", key],
             "mode 1259 not served (serving 1001)", wrong_key),
        ]
        for server_args, client_args, reason, told in cases:
            daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1"] + server_args)
            try:
                result = run(["client", "--connect", daemon.address, "--text", "x"] + client_args)
                check(result.returncode == 1 and all(t in result.stderr for t in told),
                      "client %s against %s: exit %d, %r" % (client_args, server_args, result.returncode, result.stderr))
                daemon.wait_for(r'event=close conn=1 reason="%s" messages=0 ' % re.escape(reason))
            finally:
                check(daemon.stop() == 0, "serve did not exit with 0")
        daemon = serve("--max-connections", "1")
        try:
            with connect_raw(daemon):
                daemon.wait_for(r"event=accept conn=1 ")
                result = run(["client", "--connect", daemon.address, "--text", "x"])
                check(result.returncode == 1 and "connection limit" in result.stderr,
                      "client past the limit: %d %r" % (result.returncode, result.stderr))
                daemon.wait_for(r'event=refuse conn=2 .*reason="too many connections"')
        finally:
            daemon.stop()
        reply = encode(["--mode", "1002", "--key-file", other, "--type", "connect-reply",
                        "--text", "CONNRSP|1|Y|OK|ACCEPTED|fake|x"])
        for fake, client_args, told in ((Replier(reply), ["--mode", "1002", "--key-file", key],
                                         "connect reply refused: body checksum (wrong key?)"),
                                        (Replier(None), ["--timeout", "0.5"], "no answer in time")):
            try:
                result = run(["client", "--connect", fake.address, "--text", "x"] + client_args)
                check(result.returncode == 1 and told in result.stderr,
                      "client %s: exit %d, %r" % (client_args, result.returncode, result.stderr))
            finally:
                fake.close()


def scrape(address):
    """The samples of a metrics endpoint: {'name{labels}': value}."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port)), timeout=5) as sock:
        sock.sendall(b"GET /metrics HTTP/1.0\r\nHost: zunq\r\n\r\n")
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0], "metrics answer: %r" % head[:80])
    samples = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


def wait_metric(address, name, value, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        samples = scrape(address)
        if samples.get(name) == value:
            return samples
        if time.monotonic() > deadline:
            raise Failure("%s is %s, not %s: %s" % (name, samples.get(name), value, samples))
        time.sleep(0.02)


def case_metrics_during_load():
    """serve and proxy --metrics, scraped while a load runs and after it: the message
    counters equal what the load counted, every reply is in the histogram, and each
    refusal is counted under its reason."""
    for through_proxy in (False, True):
        daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "2", "--metrics", "127.0.0.1:0"])
        proxy = None
        try:
            target, watched = daemon, daemon
            if through_proxy:
                proxy = Daemon(["proxy", "--listen", "127.0.0.1:0", "--connect", daemon.address, "--quiet",
                                "--metrics", "127.0.0.1:0"])
                target, watched = proxy, proxy
            address = re.search(r"metrics=(\S+)", watched.first).group(1)
            load = subprocess.Popen([ZUNQ, "load", "--connect", target.address, "--connections", "8",
                                     "--messages", "500", "--pipeline", "4", "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            during = []
            while load.poll() is None:
                during.append(scrape(address))
                time.sleep(0.01)
            out, err = load.communicate(timeout=30)
            summary = json.loads(out.strip().splitlines()[-1])
            check(load.returncode == 0 and summary["answered"] == 4000, "load: %s %s" % (summary, err))
            check(during, "no scrape while the load ran")
            received = 'zunq_messages_total{direction="received"}'
            counts = [sample.get(received, 0) for sample in during]
            check(counts == sorted(counts), "the message counter went back: %s" % counts)
            after = wait_metric(address, "zunq_connections_open", 0)
            check(after[received] == summary["answered"] == summary["sent"] and
                  after['zunq_messages_total{direction="sent"}'] == summary["answered"] and
                  after['zunq_connections_total{outcome="accepted"}'] == 8 and
                  after['zunq_bytes_total{direction="received"}'] > 4000 * 64 and
                  after['zunq_bytes_total{direction="sent"}'] > 4000 * 64,
                  "metrics after the load (proxy %s): %s, load %s" % (through_proxy, after, summary))
            check(after["zunq_message_duration_seconds_count"] == summary["answered"] and
                  after['zunq_message_duration_seconds_bucket{le="+Inf"}'] == summary["answered"],
                  "histogram (proxy %s): %s" % (through_proxy, after))
            if not through_proxy:
                run(["client", "--connect", daemon.address, "--mode", "1003", "--text", "x"])
                wait_metric(address, 'zunq_refusals_total{reason="mode_not_served"}', 1)
        finally:
            if proxy:
                check(proxy.stop() == 0, "proxy --metrics did not exit with 0")
            check(daemon.stop() == 0, "serve --metrics did not exit with 0")
    with tempfile.TemporaryDirectory() as scratch:
        key = key_file(scratch, 5)
        os.chmod(key, 0o600)
        daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--mode", "1003", "--key-file", key,
                         "--max-connections", "1", "--metrics", "127.0.0.1:0"])
        try:
            address = re.search(r"metrics=(\S+)", daemon.first).group(1)
            run(["client", "--connect", daemon.address, "--mode", "1003", "--text", "x"])  # no key
            wait_metric(address, 'zunq_refusals_total{reason="connect_body_checksum"}', 1)
            with connect_raw(daemon):
                daemon.wait_for(r"event=accept conn=2 ")
                run(["client", "--connect", daemon.address, "--mode", "1003", "--text", "x"])
                samples = wait_metric(address, 'zunq_refusals_total{reason="connection_limit"}', 1)
                check(samples['zunq_connections_total{outcome="refused"}'] == 1 and
                      samples["zunq_connections_open"] == 1, "at the limit: %s" % samples)
        finally:
            daemon.stop()


def case_metrics_endpoint():
    """--metrics with a bare port serves on 127.0.0.1; what it serves passes promtool's
    check and carries the build and the process series; a connection that sends
    nothing is a health check, not a client; a scraper that says nothing does not hold
    others off; a port in use is named as such."""
    daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--metrics", "0", "--max-connections", "1"])
    try:
        address = re.search(r"metrics=(\S+)", daemon.first).group(1)
        check(address.startswith("127.0.0.1:"), "a bare --metrics port on %s" % address)
        result = run(["load", "--connect", daemon.address, "--connections", "1", "--messages", "50"])
        check(result.returncode == 0, "load: %s" % result.stderr)
        socket.create_connection(daemon.host_port(), timeout=5).close()  # a balancer's TCP check
        counted = wait_metric(address, 'zunq_connections_total{outcome="health_check"}', 1)
        check(counted['zunq_connections_total{outcome="accepted"}'] == 1, "the check counted as a client: %s" %
              counted)
        host, port = address.rsplit(":", 1)
        stalled = [socket.create_connection((host, int(port)), timeout=5) for _ in range(2)]
        try:
            started = time.monotonic()
            samples = scrape(address)
            check(time.monotonic() - started < 2, "a scrape beside silent scrapers took %.1f s" %
                  (time.monotonic() - started))
        finally:
            for sock in stalled:
                sock.close()
        version = run(["--version"]).stdout.split()[-1]
        check(samples.get('zunq_build_info{version="%s"}' % version) == 1, "build info: %s" % samples)
        check(0 < samples["process_open_fds"] < samples["process_max_fds"] and
              samples["process_resident_memory_bytes"] > 1 << 20 and samples["process_cpu_seconds_total"] >= 0 and
              abs(samples["process_start_time_seconds"] - time.time()) < 600, "process series: %s" % samples)
        check(samples["zunq_message_duration_seconds_count"] == 50, "histogram: %s" % samples)
        with tempfile.NamedTemporaryFile() as text:
            host, port = address.rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=5) as sock:
                sock.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                data = b""
                while chunk := sock.recv(65536):
                    data += chunk
            text.write(data.partition(b"\r\n\r\n")[2])
            text.flush()
            text.seek(0)
            promtool = subprocess.run(["promtool", "check", "metrics"], stdin=text, capture_output=True, text=True,
                                      timeout=30)
            check(promtool.returncode == 0 and not promtool.stdout.strip() and not promtool.stderr.strip(),
                  "promtool check metrics: %d %r %r" % (promtool.returncode, promtool.stdout, promtool.stderr))
        taken = run(["serve", "--listen", "127.0.0.1:0", "--metrics", address])
        check(taken.returncode == 2 and "--metrics: cannot serve on %s: Address already in use" % address in taken.stderr,
              "a port in use: %d %r" % (taken.returncode, taken.stderr))
    finally:
        check(daemon.stop() == 0, "serve --metrics did not exit with 0")


def case_config_round_trip():
    """--print-config writes what --config reads back, the same; the command line wins
    over the file; serve, client, load and proxy run from their files; names that are
    no option are refused."""
    with tempfile.TemporaryDirectory() as scratch:
        first = run(["serve", "--listen", "127.0.0.1:0", "--mode", "1003", "--max-connections", "7",
                     "--reply-prefix", "re: ", "--idle-timeout", "30", "--print-config"])
        check(first.returncode == 0 and 'listen="127.0.0.1:0"' in first.stdout and "mode=1003" in first.stdout,
              "print-config: %r %r" % (first.stdout, first.stderr))
        serve_toml = os.path.join(scratch, "serve.toml")
        with open(serve_toml, "w") as out:
            out.write(first.stdout)
        again = run(["serve", "--config", serve_toml, "--print-config"])
        check(again.returncode == 0 and again.stdout == first.stdout, "round trip: %r / %r" % (again.stdout,
                                                                                              first.stdout))
        override = run(["serve", "--config", serve_toml, "--mode", "1002", "--print-config"])
        check("mode=1002\n" in override.stdout, "the command line over the file: %r" % override.stdout)
        daemon = Daemon(["serve", "--config", serve_toml])
        try:
            check(" mode=1003 " in daemon.first, "serve from its file: %s" % daemon.first)
            client_toml = os.path.join(scratch, "client.toml")
            with open(client_toml, "w") as out:
                out.write('# a client\n[client]\nconnect = "%s"\nmode = 1003\ntext = ["one", "two"]\n' %
                          daemon.address)
            result = run(["client", "--config", client_toml])
            check(result.returncode == 0 and result.stdout == "re: one\nre: two\n", "client from its file: %r %r" %
                  (result.stdout, result.stderr))
            proxy_toml = os.path.join(scratch, "proxy.toml")
            with open(proxy_toml, "w") as out:
                out.write('listen = "127.0.0.1:0"\nconnect = "%s"\nquiet = true\n' % daemon.address)
            proxy = Daemon(["proxy", "--config", proxy_toml])
            try:
                load_ini = os.path.join(scratch, "load.ini")
                with open(load_ini, "w") as out:
                    out.write("; INI works too\nconnect=%s\nmode=1003\nconnections=2\nmessages=5\n"
                              "reply-prefix=\"re: \"\njson=true\n" % proxy.address)
                result = run(["load", "--config", load_ini])
                check(result.returncode == 0 and load_summary(result)["answered"] == 10,
                      "load from its file through the proxy from its file: %r %r" % (result.stdout, result.stderr))
            finally:
                proxy.stop()
        finally:
            daemon.stop()
        bad = os.path.join(scratch, "bad.toml")
        with open(bad, "w") as out:
            out.write('listen = "127.0.0.1:0"\nno-such-option = 1\n')
        for args, told in ((["serve", "--config", bad], "'no-such-option' is not an option of zunq serve"),
                           (["serve", "--config", os.path.join(scratch, "missing.toml")], "cannot read"),
                           (["client", "--config", serve_toml], "is not an option of zunq client")):
            result = run(args)
            check(result.returncode == 2 and told in result.stderr, "%s: %d %r" % (args, result.returncode,
                                                                                  result.stderr))


def case_sighup_reopens_log():
    """--log FILE takes the log lines (the listen line goes to standard output too);
    SIGHUP, after a rotation moved the file away, opens it again; serve survives SIGHUP
    with or without a log file."""
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "serve.log")
        daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1", "--log", log])
        try:
            client_round_trip(daemon, texts=["before"])
            # The client is done once it has its reply; the server logs the close
            # only when it sees the end of the stream, which may come later.
            deadline = time.monotonic() + 5
            while "event=close conn=1 " not in open(log).read():
                check(time.monotonic() < deadline, "the log lacks the first close: %r" % open(log).read())
                time.sleep(0.02)
            rotated = log + ".1"
            os.rename(log, rotated)
            daemon.process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 5
            while not os.path.exists(log):
                check(time.monotonic() < deadline and daemon.process.poll() is None, "no new log after SIGHUP")
                time.sleep(0.02)
            client_round_trip(daemon, texts=["after"])
            deadline = time.monotonic() + 5
            while "event=close conn=2 " not in open(log).read():
                check(time.monotonic() < deadline, "the new log lacks the second connection: %r" % open(log).read())
                time.sleep(0.02)
            old = open(rotated).read()
            check("event=listen" in old and "event=close conn=1 " in old and "conn=2" not in old,
                  "the rotated log: %r" % old)
            check("event=reopen" in open(log).read(), "no reopen line in the new log")
            check(not daemon.log(), "log lines on standard output besides the listen line: %s" % daemon.log())
        finally:
            check(daemon.stop() == 0, "serve --log did not exit with 0")
        plain = serve()
        try:
            plain.process.send_signal(signal.SIGHUP)
            time.sleep(0.2)
            check(plain.process.poll() is None, "SIGHUP killed serve")
            client_round_trip(plain, texts=["still here"])
        finally:
            check(plain.stop() == 0, "serve did not exit with 0")


def case_sd_notify():
    """Under a service manager (NOTIFY_SOCKET) serve says READY=1 once it listens, and
    STOPPING=1 when SIGTERM comes."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(path)
            manager.settimeout(5)
            os.environ["NOTIFY_SOCKET"] = path
            try:
                daemon = serve()
            finally:
                del os.environ["NOTIFY_SOCKET"]
            try:
                ready = manager.recv(4096).decode()
                check("READY=1" in ready and daemon.address in ready, "first notice: %r" % ready)
            finally:
                check(daemon.stop() == 0, "serve did not exit with 0")
            stopping = manager.recv(4096).decode()
            check("STOPPING=1" in stopping, "notice at SIGTERM: %r" % stopping)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def case_memory_bounded(per_link_kib="256"):
    """200 peers that each claim the largest frame a header passes and send only part of
    it: the server's memory grows by its fixed areas per link, not by what is claimed."""
    request = encode(["--type", "connect", "--text", "CONNECT|m|h|M.DLL|0|0|||"])
    claim = header(kind=0, uncompressed=8192, stored=16384)
    daemon = serve("--idle-timeout", "30", "--max-connections-per-peer", "0")  # 200 peers from one address
    peers = []
    try:
        client_round_trip(daemon, texts=["warm up"])
        before = resident_kib(daemon.process.pid)
        for _ in range(200):
            peers.append(connect_raw(daemon))
            peers[-1].sendall(request)
        daemon.wait_for(r"event=connect ", count=201)
        for sock in peers:
            sock.sendall(claim + bytes(12000))
        time.sleep(0.5)
        grown = resident_kib(daemon.process.pid) - before
        print("resident memory grew by %d KiB for 200 links" % grown)
        check(grown < 200 * int(per_link_kib), "resident memory grew by %d KiB for 200 links" % grown)
        closed = [line for line in daemon.log() if "event=close" in line and "conn=1 " not in line]
        check(not closed, "waiting links were closed: %s" % closed)
    finally:
        for sock in peers:
            sock.close()
        daemon.stop()


def case_ipv6():
    """The same round trip over ::1, where the system has it."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        print("skipped: no ::1 on this system")
        return
    daemon = Daemon(["serve", "--listen", "[::1]:0", "--threads", "1"])
    try:
        check(daemon.address.startswith("[::1]:"), "address %s" % daemon.address)
        check(client_round_trip(daemon, texts=["six"]) == "six\n", "round trip over ::1")
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


def run_cases(cases, limit=CASE_LIMIT):
    """The command line of every case script: --zunq PATH, the case's name and its
    optional argument. Runs the case within limit seconds; 0 when it passed."""
    global ZUNQ
    parser = argparse.ArgumentParser()
    parser.add_argument("--zunq", required=True)
    parser.add_argument("case", choices=sorted(cases))
    parser.add_argument("argument", nargs="?")
    options = parser.parse_args()
    ZUNQ = options.zunq
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Failure("case ran past %d s" % limit)))
    signal.alarm(limit)
    try:
        cases[options.case](*([options.argument] if options.argument else []))
    except Failure as failure:
        print("FAILED %s: %s" % (options.case, failure))
        return 1
    print("ok %s" % options.case)
    return 0


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
