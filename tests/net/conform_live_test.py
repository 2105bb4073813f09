#!/usr/bin/env python3
"""zunq conform against live peers over loopback (ports from port 0; every case stops
by itself).

  serve MODE   --connect's matrix against zunq serve under MODE (with a reply prefix):
               no deviation, exit 0
  double       --connect against a server double that writes marker 0x02 into its text
               replies: header.marker reported for each, exit 1
  gateway MODE --connect's matrix against zunq gateway under MODE, in front of an upstream
               that echoes each message: no deviation, exit 0
  listen MODE  --listen taking a connection of zunq client and one of zunq load, each
               with its own request items (empty ones among them): no deviation, exit 0
  refused      --connect to a port nobody listens on: exit 2
  dumpcap      zunq client with its default request, talking to zunq serve and to zunq
               gateway under every ModeWord, shared key and default key, captured with
               dumpcap -i lo (pcapng): conform --pcap finds no deviation (exit 77,
               skipped, where dumpcap may not capture on lo)
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

MODES = ["1000", "1001", "1002", "1003", "1256", "1257", "1258", "1259"]


def crc16(data):
    c = 0
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) if c & 0x8000 else c << 1
            c &= 0xFFFF
    return c


def frame(msg_type, payload, marker=1):
    """A kind-0, uncompressed frame (ModeWord 1000)."""
    body = b""
    if payload:
        body = crc16(payload).to_bytes(2, "big") + payload
    n = len(body)
    header = bytes([msg_type, 0x09, 0, marker, 0, 0]) + n.to_bytes(2, "little") + n.to_bytes(2, "little") + bytes(4)
    return header + crc16(header).to_bytes(2, "big") + body


def read_frame(conn):
    header = b""
    while len(header) < 16:
        more = conn.recv(16 - len(header))
        if not more:
            return None
        header += more
    size = int.from_bytes(header[8:10], "little")
    body = b""
    while len(body) < size:
        more = conn.recv(size - len(body))
        if not more:
            return None
        body += more
    return header[0], body[2:]


def double_server(listener):
    """Serves ModeWord 1000 as zunq serve does, but sends marker 0x02."""
    listener.settimeout(20)
    try:
        while True:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                while True:
                    got = read_frame(conn)
                    if got is None:
                        break
                    msg_type, data = got
                    if msg_type == 0x01:
                        reply = bytearray(66)
                        reply[2], reply[3] = 1, ord("Y")
                        reply[4:6], reply[7:15], reply[16:20], reply[25:29] = b"OK", b"ACCEPTED", b"dbl1", b"dbl2"
                        reply[34:66] = bytes(range(1, 33))
                        conn.sendall(frame(0x81, bytes(reply)))
                    else:
                        conn.sendall(frame(0x83 if data else 0x82, data, marker=2))
    except (socket.timeout, OSError):
        pass


def conform(zunq, args, expect):
    p = subprocess.run([zunq, "conform", "--json"] + args, capture_output=True, text=True, timeout=120)
    if p.returncode != expect:
        sys.exit(f"conform {args}: exit {p.returncode}, expected {expect}\n{p.stdout[-3000:]}\n{p.stderr[-3000:]}")
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    return [l for l in lines if "summary" not in l], [l["summary"] for l in lines if "summary" in l]


def case_serve(zunq, mode):
    server = subprocess.Popen([zunq, "serve", "--listen", "127.0.0.1:0", "--mode", mode, "--quiet",
                               "--reply-prefix", "re: "], stdout=subprocess.PIPE, text=True)
    try:
        address = re.search(r"address=(\S+)", server.stdout.readline()).group(1)
        deviations, summary = conform(zunq, ["--connect", address, "--mode", mode, "--reply-prefix", "re: "], 0)
        if deviations or summary[0]["connections"] < 3:
            sys.exit(f"serve {mode}: {deviations[:5]} {summary}")
        # Without the prefix, every echo is reported.
        deviations, _ = conform(zunq, ["--connect", address, "--mode", mode], 1)
        if not deviations or {d["rule"] for d in deviations} != {"live.echo"}:
            sys.exit(f"serve {mode} without the prefix: {deviations[:5]}")
    finally:
        server.terminate()
        server.wait(10)


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            return None
        data += more
    return data


def echo_upstream(listener):
    """The gateway's upstream in its length form: the open event, then each message
    echoed, until the gateway closes."""
    listener.settimeout(60)

    def serve(conn):
        with conn:
            first = True
            while True:
                size = read_exactly(conn, 4)
                message = size and read_exactly(conn, int.from_bytes(size, "big"))
                if message is None:
                    return
                if not first:
                    conn.sendall(size + message)
                first = False

    try:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
    except (socket.timeout, OSError):
        pass


def case_gateway(zunq, mode):
    upstream = socket.socket()
    upstream.bind(("127.0.0.1", 0))
    upstream.listen(16)
    threading.Thread(target=echo_upstream, args=(upstream,), daemon=True).start()
    gateway = subprocess.Popen([zunq, "gateway", "--listen", "127.0.0.1:0", "--upstream",
                                "127.0.0.1:%d" % upstream.getsockname()[1], "--upstream-format", "length",
                                "--mode", mode, "--quiet"], stdout=subprocess.PIPE, text=True)
    try:
        address = re.search(r"address=(\S+)", gateway.stdout.readline()).group(1)
        deviations, summary = conform(zunq, ["--connect", address, "--mode", mode], 0)
        if deviations or summary[0]["connections"] < 3:
            sys.exit(f"gateway {mode}: {deviations[:5]} {summary}")
    finally:
        gateway.terminate()
        gateway.wait(10)
        upstream.close()


def case_double(zunq):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    thread = threading.Thread(target=double_server, args=(listener,), daemon=True)
    thread.start()
    address = "127.0.0.1:%d" % listener.getsockname()[1]
    deviations, _ = conform(zunq, ["--connect", address, "--mode", "1000"], 1)
    listener.close()
    rules = {d["rule"] for d in deviations}
    if rules != {"header.marker"} or any(d["direction"] != "server" or d["offset"] != 3 for d in deviations):
        sys.exit(f"double: {deviations[:5]}")
    if len(deviations) < 40:
        sys.exit(f"double: only {len(deviations)} replies checked")


def case_listen(zunq, mode):
    checker = subprocess.Popen([zunq, "conform", "--listen", "127.0.0.1:0", "--connections", "2", "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        address = re.search(r"listening on (\S+)", checker.stderr.readline()).group(1)
        # The client's default request leaves text6-text8 empty, and load's leaves
        # text6 and text8 empty: each goes out as a single space.
        client = subprocess.run([zunq, "client", "--connect", address, "--mode", mode, "--text", "hello",
                                 "--text", "x" * 3000, "--text", "world"], capture_output=True, text=True, timeout=60)
        if client.returncode != 0:
            sys.exit(f"client: {client.returncode} {client.stderr}")
        load = subprocess.run([zunq, "load", "--connect", address, "--mode", mode, "--connections", "1",
                               "--messages", "3", "--json"], capture_output=True, text=True, timeout=60)
        if load.returncode != 0:
            sys.exit(f"load: {load.returncode} {load.stdout} {load.stderr}")
        out, err = checker.communicate(timeout=60)
        if checker.returncode != 0:
            sys.exit(f"listen: exit {checker.returncode}\n{out}\n{err}")
        summary = json.loads(out.splitlines()[-1])["summary"]
        if summary["connections"] != 2 or summary["frames"] != 16 or summary["deviations"] != 0:
            sys.exit(f"listen: {summary}")
    finally:
        if checker.poll() is None:
            checker.terminate()
            checker.wait(10)


def case_refused(zunq):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    conform(zunq, ["--connect", "127.0.0.1:%d" % port, "--mode", "1000"], 2)


def ours(deviations, summary, servers):
    """The deviations of the links to `servers` (HOST:PORT), and how many such links the
    report holds."""
    mine = lambda connection: connection.split(" ")[-1] in servers  # noqa: E731
    links = sum(1 for c in summary[0]["by_connection"] if mine(c["connection"]))
    return [d for d in deviations if mine(d["connection"])], links


def case_dumpcap(zunq):
    dumpcap = shutil.which("dumpcap")
    if dumpcap is None:
        print("dumpcap not found")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="conform-dumpcap-")
    servers = []
    upstream = socket.socket()
    try:
        key = os.path.join(work, "shared.key")
        with open(key, "wb") as f:
            f.write(bytes([0x5A]) + os.urandom(31))
        os.chmod(key, 0o600)
        upstream.bind(("127.0.0.1", 0))
        upstream.listen(16)
        threading.Thread(target=echo_upstream, args=(upstream,), daemon=True).start()
        gateway = ["gateway", "--upstream", "127.0.0.1:%d" % upstream.getsockname()[1], "--upstream-format", "length"]
        ports = []
        for mode in MODES:
            for shared in (True, False):
                for peer in (["serve", "--threads", "1"], gateway):
                    server = subprocess.Popen([zunq] + peer + ["--listen", "127.0.0.1:0", "--mode", mode, "--quiet"] +
                                              (["--key-file", key] if shared else []),
                                              stdout=subprocess.PIPE, text=True)
                    servers.append(server)
                    address = re.search(r"address=(\S+)", server.stdout.readline()).group(1)
                    ports.append((mode, shared, address))
        capture = os.path.join(work, "lo.pcapng")
        # Loopback carries the other cases' links too: only those between 127.0.0.1 and
        # these servers' ports, and of the report only the links to these servers.
        port_filter = "src host 127.0.0.1 and dst host 127.0.0.1 and (%s)" % " or ".join(
            "tcp port " + a.rsplit(":", 1)[1] for _, _, a in ports)
        servers_here = {a for _, _, a in ports}
        dump = subprocess.Popen([dumpcap, "-q", "-i", "lo", "-f", port_filter, "-w", capture],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([dump.stderr], [], [], 10)
        line = dump.stderr.readline() if ready else ""
        if "Capturing on" not in line:
            dump.kill()
            dump.wait()
            print("dumpcap does not capture on lo: " + line)
            sys.exit(77)
        time.sleep(1.0)  # the line comes before the capture filter is in place
        texts = ["hello", "x" * 5000, "the quick brown fox " * 40, "z"]
        for mode, shared, address in ports:
            client = [zunq, "client", "--connect", address, "--mode", mode]
            client += ["--key-file", key] if shared else []
            for text in texts:
                client += ["--text", text]
            result = subprocess.run(client, capture_output=True, text=True, timeout=30)
            if result.returncode != 0:
                sys.exit(f"client {mode}: {result.stderr}")
        time.sleep(0.3)  # the last segments reach the capture
        dump.send_signal(signal.SIGINT)
        dump.wait(10)
        deviations, summary = ours(*conform(zunq, ["--pcap", capture, "--key-file", key], 1), servers_here)
        # The 32-byte key file is the block of every connection: the shared-key ones
        # must be clean, and the default-key ones under kinds 1-3 cannot be read with
        # it (each says so once). Without a key file, the default-key ones are clean.
        shared_ports = {a.rsplit(":", 1)[1] for _, s, a in ports if s}
        bad = [d for d in deviations if d["connection"].rsplit(":", 1)[1] in shared_ports]
        unreadable = {d["connection"] for d in deviations if d["rule"] == "frame.unreadable"}
        if bad or summary != len(ports) or len(unreadable) != len(deviations):
            sys.exit(f"dumpcap capture, shared key: {bad[:5]} {summary} of {len(ports)} links")
        deviations, summary = ours(*conform(zunq, ["--pcap", capture], 1), servers_here)
        default_ports = {a.rsplit(":", 1)[1] for _, s, a in ports if not s}
        bad = [d for d in deviations if d["connection"].rsplit(":", 1)[1] in default_ports]
        if bad:
            sys.exit(f"dumpcap capture, default key: {bad[:5]}")
    finally:
        for server in servers:
            server.terminate()
            server.wait(10)
        upstream.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zunq", required=True)
    parser.add_argument("case")
    parser.add_argument("mode", nargs="?")
    args = parser.parse_args()
    if args.case in ("serve", "listen", "gateway"):
        globals()["case_" + args.case](args.zunq, args.mode)
    else:
        globals()["case_" + args.case](args.zunq)


if __name__ == "__main__":
    main()
