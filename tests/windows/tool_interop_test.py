#!/usr/bin/python3
"""The Windows zunq.exe (under Wine) against the native zunq, over loopback:

  client-load-to-linux   the Windows client and load against the Linux serve, every ModeWord
  client-load-to-windows the Linux client and load against the Windows serve, every
                         ModeWord; the Windows serve stopped by SIGINT (Ctrl-C), exit 0
  encode-decode          encode on one side, decode on the other, both ways, under kind 1
                         with each side's key file kept in step across three packets
  key-files              keygen on Windows, and the key-file rule: a file that others may
                         open is refused with the reason, and --force uses it
  gateway                the Windows gateway in front of a Python backend

  tool_interop_test.py CASE --native PATH --windows WORD|WORD|...|zunq.exe

Wine keeps no DACL that a program gives a file: the file gets the mode that the
wineserver's umask leaves, and reads back with a DACL made from its mode bits (the
other users' bits as an ACE for Everyone). scripts/test-windows.sh starts the wineserver
under umask 077, so that zunq.exe's key files are their owner's alone there, as their
DACL makes them on Windows; a file of mode 0644 reads back open to Everyone, and
zunq.exe must refuse it. Every server listens on 127.0.0.1, port 0.
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

MODES = [1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259]
TIMEOUT = 60


class Failure(Exception):
    pass


def run(command, *, cwd, expect=0, stdin=subprocess.DEVNULL):
    result = subprocess.run(command, cwd=cwd, stdin=stdin, capture_output=True, timeout=TIMEOUT)
    if result.returncode != expect:
        raise Failure("%s ended with %d, not %d:\n%s\n%s" % (" ".join(command), result.returncode, expect,
                                                              result.stdout.decode(errors="replace"),
                                                              result.stderr.decode(errors="replace")))
    return result


class Server:
    """A serve or gateway whose first line names the address it listens on."""

    def __init__(self, command, cwd):
        self.process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        line = self.process.stdout.readline().decode()
        found = re.search(r"address=127\.0\.0\.1:(\d+)", line)
        if not found:
            self.process.kill()
            raise Failure("%s printed no listen line: %r" % (" ".join(command), line))
        self.port = int(found.group(1))

    def stop(self, how=signal.SIGTERM):
        self.process.send_signal(how)
        try:
            rest, _ = self.process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("the server did not stop")
        return self.process.returncode, rest.decode(errors="replace")


def clients_against(server_command, client_tool, work, windows_server):
    for mode in MODES:
        server = Server(server_command + ["serve", "--listen", "127.0.0.1:0", "--mode", str(mode), "--quiet"],
                        work)
        try:
            texts = ["hello under %d" % mode, "x" * 5000]
            args = client_tool + ["client", "--connect", "127.0.0.1:%d" % server.port, "--mode", str(mode)]
            for text in texts:
                args += ["--text", text]
            got = run(args, cwd=work).stdout.decode().splitlines()
            if got != texts:
                raise Failure("mode %d: the client got %r" % (mode, [g[:40] for g in got]))
            load = run(client_tool + ["load", "--connect", "127.0.0.1:%d" % server.port, "--mode", str(mode),
                                      "--connections", "4", "--messages", "25", "--size", "300"],
                       cwd=work).stdout.decode()
            if not re.search(r"\banswered=100 wrong=0 refused=0 lost=0 failed_connections=0\b", load):
                raise Failure("mode %d: load reports %s" % (mode, load))
        finally:
            code, log = server.stop(signal.SIGINT if windows_server else signal.SIGTERM)
        if code != 0 or "event=stop" not in log:
            raise Failure("mode %d: the server ended with %d:\n%s" % (mode, code, log))
        print("mode %d: client and load ok" % mode)


def encode_decode(native, windows, work):
    key = os.path.join(work, "start.key")
    run(native + ["keygen", key], cwd=work)
    for writer, reader, name in ((windows, native, "windows-to-linux"), (native, windows, "linux-to-windows")):
        for end in ("writer.key", "reader.key"):
            shutil.copyfile(key, os.path.join(work, end))
            os.chmod(os.path.join(work, end), 0o600)
        messages = ["message %d from %s" % (n, name) for n in range(1, 4)]
        packets = []
        for n, text in enumerate(messages):
            packet = "%s-%d.zpk" % (name, n)
            run(writer + ["encode", "--mode", "1001", "--key-file", "writer.key", "--text", text, "--out", packet],
                cwd=work)
            packets.append(open(os.path.join(work, packet), "rb").read())
        with open(os.path.join(work, name + ".stream"), "wb") as stream:
            stream.write(b"".join(packets))
        out = run(reader + ["decode", "--key-file", "reader.key", "--in", name + ".stream"],
                  cwd=work).stdout.decode()
        for text in messages:
            if 'payload="%s"' % text not in out:
                raise Failure("%s: %r not decoded:\n%s" % (name, text, out))
        writer_key = open(os.path.join(work, "writer.key"), "rb").read()
        reader_key = open(os.path.join(work, "reader.key"), "rb").read()
        if writer_key != reader_key or writer_key == open(key, "rb").read():
            raise Failure("%s: the key files are not in step after three kind-1 packets" % name)
        print("%s: three kind-1 packets, key files in step" % name)


def key_files(native, windows, work):
    run(windows + ["keygen", "made.key"], cwd=work)
    made = open(os.path.join(work, "made.key"), "rb").read()
    if len(made) != 32 or made[0] == 0:
        raise Failure("keygen wrote %r" % made)
    if os.stat(os.path.join(work, "made.key")).st_mode & 0o077:
        raise Failure("keygen's key file is open to others")
    refused = run(windows + ["keygen", "made.key"], cwd=work, expect=2).stderr.decode()
    if "exists; --force replaces it" not in refused:
        raise Failure("keygen over an existing file: %s" % refused)
    # The key file works on both sides.
    for tool in (windows, native):
        run(tool + ["encode", "--mode", "1002", "--key-file", "made.key", "--text", "hi", "--out", "k.zpk"], cwd=work)
    # A key file that others may read: refused with the reason, used with --force.
    shutil.copyfile(os.path.join(work, "made.key"), os.path.join(work, "open.key"))
    os.chmod(os.path.join(work, "open.key"), 0o644)
    args = ["encode", "--mode", "1002", "--key-file", "open.key", "--text", "hi", "--out", "o.zpk"]
    refused = run(windows + args, cwd=work, expect=2).stderr.decode()
    if "key file 'open.key' is open to" not in refused or "--force uses it anyway" not in refused:
        raise Failure("an open key file: %s" % refused)
    run(windows + args + ["--force"], cwd=work)
    print("keygen and the key-file rule ok")


def backend():
    """A JSON-lines backend that answers each text in capitals; returns (port, stop)."""
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    state = {}

    async def link(reader, writer):
        await reader.readline()  # the open event
        while line := await reader.readline():
            message = json.loads(line)
            if message.get("event") == "close":
                break
            writer.write((json.dumps({"text": message["text"].upper()}) + "\n").encode())
            await writer.drain()
        writer.close()

    async def main():
        server = await asyncio.start_server(link, "127.0.0.1", 0)
        state["port"] = server.sockets[0].getsockname()[1]
        state["server"] = server
        ready.set()
        await server.serve_forever()

    def serve():
        try:
            loop.run_until_complete(main())
        except (asyncio.CancelledError, RuntimeError):
            pass  # stopped

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    ready.wait(TIMEOUT)
    return state["port"], lambda: loop.call_soon_threadsafe(loop.stop)


def gateway(native, windows, work):
    port, stop = backend()
    server = Server(windows + ["gateway", "--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:%d" % port,
                               "--mode", "1257"], work)
    try:
        got = run(native + ["client", "--connect", "127.0.0.1:%d" % server.port, "--mode", "1257",
                            "--text", "hello", "--text", "through the gateway"], cwd=work).stdout.decode()
        if got.splitlines() != ["HELLO", "THROUGH THE GATEWAY"]:
            raise Failure("the client got %r" % got)
    finally:
        code, log = server.stop(signal.SIGINT)
        stop()
    if code != 0:
        raise Failure("the gateway ended with %d:\n%s" % (code, log))
    print("the Windows gateway in front of a Python backend ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["client-load-to-linux", "client-load-to-windows", "encode-decode",
                                         "key-files", "gateway"])
    parser.add_argument("--native", required=True)
    parser.add_argument("--windows", required=True, help="the emulator's words and zunq.exe, joined by |")
    args = parser.parse_args()
    native = [args.native]
    windows = args.windows.split("|")
    with tempfile.TemporaryDirectory(prefix="zunq-windows-interop-") as work:
        try:
            if args.case == "client-load-to-linux":
                clients_against(native, windows, work, False)
            elif args.case == "client-load-to-windows":
                clients_against(windows, native, work, True)
            elif args.case == "encode-decode":
                encode_decode(native, windows, work)
            elif args.case == "key-files":
                key_files(native, windows, work)
            else:
                gateway(native, windows, work)
        except (Failure, subprocess.TimeoutExpired) as e:
            print("FAILED:", e, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
