#!/usr/bin/env python3
"""A real loopback exchange of zunq serve and zunq client, captured with dumpcap -i lo
and read back by tshark with the plugin, under every ModeWord: with a shared key block
from a key file, and with the default-key exchange.

    loopback_capture_test.py --zunq PATH --plugin PATH --tshark PATH --dumpcap PATH [--conform]

With --conform (a zunq built with capture reading), `zunq conform --pcap` checks each
capture too: both ends write what a sender must, with no deviation.

The server listens on 127.0.0.1 port 0; every child process has a time limit and the
whole test runs under an alarm. Exit status 77 (a skipped test) when dumpcap may not
capture on lo here. tshark runs as the user 65534 when the test runs as root, since
root's tshark loads no plugin from the test's plugin folder.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ALL_MODES = [1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259]
TEST_LIMIT = 240  # seconds for the whole test
SKIPPED = 77
TEXTS = ["first message", "second | with a bar", "third message " + "x" * 3000]


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def first_line_matching(stream, pattern, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = stream.readline()
        if not line:
            break
        if re.search(pattern, line):
            return line
    return None


def stop(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Capture:
    """dumpcap on lo for one TCP port, until stopped."""

    def __init__(self, dumpcap, port, path):
        # Only this case's link: loopback carries the other cases' links too.
        capture_filter = "src host 127.0.0.1 and dst host 127.0.0.1 and tcp port %d" % port
        self.process = subprocess.Popen([dumpcap, "-i", "lo", "-f", capture_filter, "-w", path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if first_line_matching(self.process.stderr, r"^Capturing on", 10) is None:
            stop(self.process)
            raise PermissionError("dumpcap does not capture on lo: %s" % self.process.stderr.read())
        time.sleep(1.0)  # the line comes before the capture filter is in place

    def finish(self):
        time.sleep(0.3)  # the last segments reach the capture
        stop(self.process, signal.SIGINT)


class Test:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.plugins = os.path.join(work, "plugins")
        os.makedirs(os.path.join(self.plugins, "4.0", "epan"))
        shutil.copy(args.plugin, os.path.join(self.plugins, "4.0", "epan"))
        os.makedirs(os.path.join(work, "home"))
        self.as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []

    def share(self):
        for root, dirs, files in os.walk(self.work):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o777)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        os.chmod(self.work, 0o755)

    def tshark(self, *args):
        self.share()
        env = ["env", "HOME=" + os.path.join(self.work, "home"), "WIRESHARK_PLUGIN_DIR=" + self.plugins]
        result = subprocess.run(self.as_user + env + [self.args.tshark] + list(args), capture_output=True,
                                text=True, timeout=60, cwd=self.work)
        check(result.returncode == 0 and "zunq" not in result.stderr.lower(),
              "tshark %s: exit %d, %s" % (" ".join(args), result.returncode, result.stderr))
        return result.stdout

    def exchange(self, mode, key_file, capture_path):
        """Serve, capture and run one client; returns the port and the client's replies."""
        key = ["--key-file", key_file] if key_file else []
        server = subprocess.Popen([self.args.zunq, "serve", "--listen", "127.0.0.1:0", "--mode", str(mode),
                                   "--threads", "1"] + key, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        try:
            line = first_line_matching(server.stdout, r"listen", 10)
            check(line is not None, "zunq serve printed no listen line")
            port = int(re.search(r"address=\S+:(\d+)", line).group(1))
            capture = Capture(self.args.dumpcap, port, capture_path)
            client = ["client", "--connect", "127.0.0.1:%d" % port, "--mode", str(mode)] + key
            for text in TEXTS:
                client += ["--text", text]
            result = subprocess.run([self.args.zunq] + client, capture_output=True, text=True, timeout=30)
            capture.finish()
            check(result.returncode == 0, "client under %d: exit %d, %s" % (mode, result.returncode, result.stderr))
            return port, result.stdout.splitlines()
        finally:
            stop(server)

    def texts(self, capture, port, keys, type_):
        output = self.tshark("-r", capture, "-d", "tcp.port==%d,zunq" % port, *keys,
                             "-Y", "zunq.type == %s" % type_, "-T", "fields", "-E", "aggregator=~", "-e", "zunq.text")
        return [text for line in output.splitlines() for text in line.split("~")]

    def run_mode(self, mode, shared):
        name = "%d-%s" % (mode, "shared" if shared else "default")
        capture = os.path.join(self.work, name + ".pcapng")
        keys = []
        key_file = None
        if shared:
            block = bytes([0x40 + mode % 64]) + os.urandom(31)
            key_file = os.path.join(self.work, name + ".key")
            with open(key_file, "wb") as out:
                out.write(block)
            os.chmod(key_file, 0o600)  # the tool refuses a key file that others may open
            with open(key_file + "s", "w") as out:
                out.write("# every connection\n%s\n" % block.hex().upper())
            keys = ["-o", "zunq.key_file:" + key_file + "s"]
        port, replies = self.exchange(mode, key_file, capture)
        check(self.texts(capture, port, keys, "3") == TEXTS, "%s: the client's texts as tshark shows them" % name)
        check(self.texts(capture, port, keys, "0x83") == replies, "%s: the server's replies as tshark shows them" % name)
        problems = self.tshark("-r", capture, "-d", "tcp.port==%d,zunq" % port, *keys,
                               "-Y", "_ws.expert.severity >= 6291456", "-T", "fields", "-e", "frame.number")
        check(problems == "", "%s: frames with expert warnings or errors: %s" % (name, problems))
        if self.args.conform:
            self.conform(name, capture, port, key_file + "s" if key_file else None)

    def conform(self, name, capture, port, key_list):
        keys = []
        if key_list:
            os.chmod(key_list, 0o600)  # tshark's run opened it to the user it runs as
            keys = ["--key-file", key_list]
        result = subprocess.run([self.args.zunq, "conform", "--json", "--pcap", capture, "--port", str(port)] + keys,
                                capture_output=True, text=True, timeout=60)
        lines = result.stdout.splitlines()
        summary = json.loads(lines[-1]).get("summary", {}) if lines else {}
        check(result.returncode == 0 and summary.get("connections") == 1 and summary.get("deviations") == 0,
              "%s: zunq conform --pcap: exit %d, %s %s" % (name, result.returncode, lines[:5], result.stderr))


def main():
    parser = argparse.ArgumentParser()
    for option in ("--zunq", "--plugin", "--tshark", "--dumpcap"):
        parser.add_argument(option, required=True)
    parser.add_argument("--conform", action="store_true")
    args = parser.parse_args()
    signal.alarm(TEST_LIMIT)
    work = tempfile.mkdtemp(prefix="zunq-loopback-")
    failures = []
    try:
        test = Test(args, work)
        for mode in ALL_MODES:
            for shared in (True, False):
                try:
                    test.run_mode(mode, shared)
                except Failure as failure:
                    failures.append(str(failure))
    except PermissionError as refused:
        print("skipped: %s" % refused)
        return SKIPPED
    finally:
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED %s" % failure)
    if failures:
        print("work folder kept: %s" % work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
