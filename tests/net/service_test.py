#!/usr/bin/env python3
"""zunq serve, proxy and gateway run as services: their log lines, log files, config
files and key files, and what the client says when a link cannot open, against real
processes and real users.

    service_test.py --zunq PATH CASE

The cases that plant files as another user run that user's commands through setpriv
(util-linux) and need root; without it they are skipped (exit 77). Built on the
helpers of net_test.py.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import net_test
from net_test import LEVELS, STAMP, Daemon, check, client_round_trip, connect_raw, run

SKIP = 77
NOBODY = 65534  # the user that plants files
OTHER = 65533   # a second user who is not the caller either


class Skipped(Exception):
    pass


def need_root():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        raise Skipped("needs root and setpriv")


def as_user(uid, *command):
    """command run as uid (and its group), with no other groups."""
    result = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + list(command),
                            capture_output=True, text=True, timeout=30)
    return result


def shared_folder(scratch):
    """A folder like /tmp: sticky, and every user may write to it."""
    folder = os.path.join(scratch, "shared")
    os.mkdir(folder)
    os.chmod(folder, 0o1777)
    return folder


def wait_in_file(path, pattern, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        text = open(path).read() if os.path.exists(path) else ""
        if re.search(pattern, text):
            return text
        check(time.monotonic() < deadline, "%s lacks %r: %r" % (path, pattern, text))
        time.sleep(0.02)


def text_stamp(line):
    """The time and level at the front of a text log line."""
    match = re.match(r"^ts=(\S+) level=(\w+) event=", line)
    check(match and STAMP.match(match.group(1)) and match.group(2) in LEVELS, "line without its stamp: %r" % line)
    return match.group(2)


def case_log_lines():
    """Every line starts with its time and level, in text and in JSON; --log-level warn
    keeps the refusals (warn) and leaves out accepts and closes (info); --quiet leaves
    only the listen and stop lines; the close line counts messages and bytes each way."""
    daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1"])
    try:
        text_stamp(daemon.first)
        client_round_trip(daemon, texts=["one", "two", "three"])
        line = daemon.wait_for(r"event=close conn=1 ")[0]
        check(text_stamp(line) == "info", "close line level: %s" % line)
        fields = dict(re.findall(r"(\w+)=(\d+)", line))
        check(fields.get("messages") == "3" and fields.get("messages_out") == "3" and
              int(fields.get("bytes_in", 0)) > 446 and int(fields.get("bytes_out", 0)) > 84 and
              re.search(r"seconds=\d+\.\d{3}", line), "access-log line: %s" % line)
    finally:
        check(daemon.stop() == 0, "serve did not exit with 0")
    daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1", "--json"], json_lines=True)
    try:
        client_round_trip(daemon, texts=["x"])
        daemon.wait_for(r'"event":"close"')
        close = [r for r in daemon.records() if r["event"] == "close"][0]  # records() checks every stamp
        check(close["messages"] == 1 and close["messages_out"] == 1 and close["bytes_in"] > 0, "close %s" % close)
        check(list(json.loads(daemon.first))[:3] == ["ts", "level", "event"], "listen line %s" % daemon.first)
    finally:
        check(daemon.stop() == 0, "serve --json did not exit with 0")
    for extra, kept, left_out in ((["--log-level", "warn"], ["event=refuse"], ["event=accept", "event=close"]),
                                  (["--quiet"], [], ["event=accept", "event=close", "event=refuse"]),
                                  (["--log-level", "debug"], ["event=accept", "event=refuse", "event=close"], [])):
        daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1", "--max-connections", "1"] + extra)
        try:
            with connect_raw(daemon) as held:
                time.sleep(0.1)
                result = run(["client", "--connect", daemon.address, "--text", "x"])
                check(result.returncode == 1, "client past the limit: %r" % result.stderr)
                held.close()
        finally:
            check(daemon.stop() == 0, "serve %s did not exit with 0" % extra)
        lines = daemon.log()
        for line in lines:
            text_stamp(line)
        for event in kept:
            check(any(event + " " in line for line in lines), "%s: no %s in %s" % (extra, event, lines))
        for event in left_out:
            check(not any(event + " " in line for line in lines), "%s: %s in %s" % (extra, event, lines))
        check(any("level=warn event=refuse" in line for line in lines) == ("event=refuse" in kept),
              "refusals are warnings: %s" % lines)
        check(lines and "event=stop" in lines[-1], "%s: the stop line: %s" % (extra, lines))
    check(run(["serve", "--listen", "127.0.0.1:0", "--log-level", "loud"]).returncode == 2, "--log-level loud")


def case_log_file_refused():
    """--log at start: a link that another user planted in a shared folder, a FIFO, and a
    file of another user are refused with the reason; the link's target stays as it was."""
    need_root()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        shared = shared_folder(scratch)
        target = os.path.join(scratch, "precious")
        with open(target, "w") as out:
            out.write("untouched\n")
        link, fifo, theirs = (os.path.join(shared, name) for name in ("link.log", "fifo.log", "theirs.log"))
        check(as_user(NOBODY, "ln", "-s", target, link).returncode == 0, "planting the link")
        os.mkfifo(fifo)
        check(as_user(NOBODY, "touch", theirs).returncode == 0, "planting the file")
        for path, reason in ((link, "it is not followed"), (fifo, "is not a regular file"),
                             (theirs, "belongs to another user")):
            result = run(["serve", "--listen", "127.0.0.1:0", "--log", path], timeout=10)
            check(result.returncode == 2 and reason in result.stderr, "--log %s: %d %r" %
                  (path, result.returncode, result.stderr))
            checked = run(["serve", "--listen", "127.0.0.1:0", "--log", path, "--check-config"], timeout=10)
            check(checked.returncode == 2 and reason in checked.stderr, "--check-config --log %s: %r" %
                  (path, checked.stderr))
        check(open(target).read() == "untouched\n" and os.path.getsize(theirs) == 0, "a planted target written")


def case_log_file_sighup():
    """SIGHUP after a rotation: a link planted at the log path by another user is refused
    and logged in the old file, which stays in use, and its target is untouched; a FIFO
    planted there leaves serving unaffected; a plain new file is taken again."""
    need_root()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        shared = shared_folder(scratch)
        target = os.path.join(scratch, "precious")
        with open(target, "w") as out:
            out.write("untouched\n")
        log = os.path.join(shared, "serve.log")
        daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1", "--log", log])
        try:
            text_stamp(daemon.first)  # the listen line on standard output too
            rotated = log + ".1"
            os.rename(log, rotated)
            check(as_user(NOBODY, "ln", "-s", target, log).returncode == 0, "planting the link")
            daemon.process.send_signal(signal.SIGHUP)
            wait_in_file(rotated, r"level=error event=reopen reason=\"--log: symbolic link .*not followed")
            client_round_trip(daemon, texts=["after the link"])
            wait_in_file(rotated, r"event=close conn=1 ")
            check(open(target).read() == "untouched\n", "the link's target was written")
            os.unlink(log)
            os.mkfifo(log)
            daemon.process.send_signal(signal.SIGHUP)
            time.sleep(0.1)
            started = time.monotonic()
            client_round_trip(daemon, texts=["after the fifo"])
            print("a round trip after SIGHUP onto a FIFO: %.3f s" % (time.monotonic() - started))
            wait_in_file(rotated, r"event=reopen reason=\"--log: '[^']*' is not a regular file")
            wait_in_file(rotated, r"event=close conn=2 ")
            os.unlink(log)
            daemon.process.send_signal(signal.SIGHUP)
            wait_in_file(log, r"level=info event=reopen\n")
            client_round_trip(daemon, texts=["back to a file"])
            wait_in_file(log, r"event=close conn=3 ")
        finally:
            check(daemon.stop() == 0, "serve did not exit with 0")


def write_config(path, text, mode=0o644):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)
    return path


def case_config_checks():
    """Config files another user owns or others may write are refused, as are force and
    a setting given twice; --check-config names every problem without listening or
    connecting, for serve, proxy and gateway; --print-config fails where it fails."""
    need_root()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        good = 'listen = "127.0.0.1:0"\nmode = 1001\n'
        theirs = write_config(os.path.join(scratch, "theirs.toml"), good)
        os.chown(theirs, NOBODY, NOBODY)
        cases = [  # the file's text, its mode, what the refusal says
            (good, 0o664, "can be changed by other users (mode 0664)"),
            (good, 0o646, "can be changed by other users"),
            (good + "force = true\n", 0o644, "'force' is taken only from the command line"),
            (good + "listen = \"127.0.0.1:1\"\n", 0o644, "'listen' is set more than once"),
            ('listen = "127.0.0.1:0"\nmode = 1001\nmode = 1002\n', 0o644, "'mode' is set more than once"),
            ("[serve]\njson = true\n[serve]\njson = true\n", 0o644, "'serve.json' is set more than once"),
        ]
        for number, (text, mode, told) in enumerate(cases):
            path = write_config(os.path.join(scratch, "case%d.toml" % number), text, mode)
            for extra in ([], ["--check-config"], ["--print-config"]):
                result = run(["serve", "--config", path] + extra)
                check(result.returncode == 2 and told in result.stderr and not result.stdout,
                      "%r (mode %o) %s: %d %r" % (text, mode, extra, result.returncode, result.stderr))
        several = write_config(os.path.join(scratch, "several.toml"),
                               good + "force = true\nbogus = 1\njson = maybe\nmode = 1002\n")
        result = run(["serve", "--config", several, "--check-config"])
        told = ["'force' is taken only", "'bogus' is not an option", "'json' takes true or false",
                "'mode' is set more than once"]
        check(result.returncode == 2 and all(t in result.stderr for t in told), "every problem of a file: %r" %
              result.stderr)
        result = run(["serve", "--config", theirs, "--check-config"])
        check(result.returncode == 2 and "belongs to another user (uid %d)" % NOBODY in result.stderr,
              "a config of another user: %r" % result.stderr)
        os.chown(theirs, 0, 0)
        result = run(["serve", "--config", theirs, "--check-config"])
        check(result.returncode == 0 and "pass the check" in result.stderr, "root's config: %r" % result.stderr)

        # Nothing listens on the upstream port: the check does not connect.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        upstream = "127.0.0.1:%d" % closed.getsockname()[1]
        closed.close()
        short_key = os.path.join(scratch, "short.key")
        with open(short_key, "wb") as out:
            out.write(b"\x01" * 31)
        os.chmod(short_key, 0o600)
        for command in (["serve"], ["proxy", "--connect", upstream], ["gateway", "--upstream", upstream]):
            result = run(command + ["--listen", "127.0.0.1:0", "--check-config"])
            check(result.returncode == 0, "%s --check-config: %r" % (command[0], result.stderr))
            result = run(command + ["--listen", "127.0.0.1:0", "--print-config"])
            check(result.returncode == 0 and 'listen="127.0.0.1:0"' in result.stdout and "force" not in result.stdout,
                  "%s --print-config: %r" % (command[0], result.stdout))
        bad = ["--listen", "127.0.0.1", "--key-file", short_key, "--metrics", "localhost:port",
               "--log", os.path.join(scratch, "no", "such", "folder", "x.log")]
        problems = ["--listen: '127.0.0.1' is not HOST:PORT", "holds 31 bytes", "--metrics port",
                    "cannot be created: folder"]
        for command, more, told in ((["serve", "--mode", "1004"], [], ["--mode: 1004 is not a ModeWord"]),
                                    (["proxy", "--connect", "nowhere"], [], ["--connect: 'nowhere'"]),
                                    (["gateway", "--upstream", upstream, "--mode", "1260"], [], ["--mode: 1260"])):
            for extra in (["--check-config"], ["--print-config"]):
                result = run(command + bad + more + extra)
                missing = [p for p in problems + told if p not in result.stderr]
                check(result.returncode == 2 and not missing and not result.stdout,
                      "%s %s: %d, missing %s in %r" % (command[0], extra, result.returncode, missing, result.stderr))
                check("(%d problems)" % len(problems + told) in result.stderr, "%s: the count of problems in %r" %
                      (command[0], result.stderr))


def key_file(path, uid, gid, mode):
    with open(path, "wb") as out:
        out.write(bytes([7]) + bytes(range(1, 32)))
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def case_key_file_owners():
    """A server run by an unprivileged user reads a key file that is root's with mode
    0640 (its group reads it) or that systemd put in its credentials folder; other users'
    files and files that everyone may read stay refused; key files that the tool writes
    back keep the strict rule."""
    need_root()
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        credentials = os.path.join(scratch, "credentials")
        os.mkdir(credentials)
        os.chmod(credentials, 0o755)
        cases = [  # owner, group, mode, in the credentials folder, accepted
            (0, NOBODY, 0o640, False, True),
            (0, NOBODY, 0o440, False, True),
            (0, NOBODY, 0o644, False, False),
            (0, NOBODY, 0o660, False, False),
            (NOBODY, NOBODY, 0o600, False, True),
            (NOBODY, NOBODY, 0o640, False, False),
            (OTHER, NOBODY, 0o640, False, False),
            (OTHER, NOBODY, 0o440, True, True),
            (OTHER, NOBODY, 0o444, True, False),
        ]
        for number, (uid, gid, mode, in_credentials, accepted) in enumerate(cases):
            folder = credentials if in_credentials else scratch
            path = key_file(os.path.join(folder, "k%d.key" % number), uid, gid, mode)
            env = ["env", "CREDENTIALS_DIRECTORY=" + credentials]
            result = as_user(NOBODY, *env, net_test.ZUNQ, "serve", "--listen", "127.0.0.1:0", "--key-file", path,
                             "--check-config")
            check((result.returncode == 0) == accepted, "key file uid %d mode %o%s: %d %r" %
                  (uid, mode, " (credentials)" if in_credentials else "", result.returncode, result.stderr))
        # A server that serves from a root-owned 0640 key file, run as the group's user.
        path = key_file(os.path.join(scratch, "served.key"), 0, NOBODY, 0o640)
        server = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                   net_test.ZUNQ, "serve", "--listen", "127.0.0.1:0", "--threads", "1",
                                   "--mode", "1003", "--key-file", path], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            first = server.stdout.readline()
            address = re.search(r"address=(\S+)", first)
            check(address, "serve as nobody: %r %r" % (first, server.stderr.read() if server.poll() else ""))
            mine = key_file(os.path.join(scratch, "client.key"), 0, 0, 0o600)
            result = run(["client", "--connect", address.group(1), "--mode", "1003", "--key-file", mine, "--text", "hi"])
            check(result.returncode == 0 and result.stdout == "hi\n", "through the read-only key: %r" % result.stderr)
        finally:
            server.terminate()
            server.wait(timeout=10)
        # encode writes its key block back: the read-only rule is not for it.
        written = key_file(os.path.join(scratch, "written.key"), 0, NOBODY, 0o640)
        result = as_user(NOBODY, net_test.ZUNQ, "encode", "--mode", "1001", "--key-file", written, "--text", "x")
        check(result.returncode == 2 and "belongs to another user" in result.stderr,
              "encode with a root-owned key file: %d %r" % (result.returncode, result.stderr))


def case_client_hints():
    """A close before the connect reply names the causes that fit, once: a wrong key or
    ModeWord, or a gateway without its backend, for a close; a limit for a reset."""
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    nowhere = "127.0.0.1:%d" % closed.getsockname()[1]
    closed.close()
    close_hint = ("wrong key (--key-file)", "ModeWord", "gateway that cannot reach its backend")
    gateway = Daemon(["gateway", "--listen", "127.0.0.1:0", "--threads", "1", "--upstream", nowhere,
                      "--connect-timeout", "1"])
    serve = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1", "--mode", "1001"])
    try:
        for daemon, args in ((gateway, []), (serve, ["--mode", "1002"])):
            result = run(["client", "--connect", daemon.address, "--text", "x"] + args)
            check(result.returncode == 1 and all(hint in result.stderr for hint in close_hint),
                  "client %s: %r" % (daemon.args[0], result.stderr))
            check(result.stderr.count("connect reply:") == 1, "the failure told more than once: %r" % result.stderr)
    finally:
        gateway.stop()
        serve.stop()
    limited = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "1", "--max-connections-per-peer", "1"])
    try:
        with connect_raw(limited):
            limited.wait_for(r"event=accept conn=1 ")
            result = run(["client", "--connect", limited.address, "--text", "x"])
            check(result.returncode == 1 and "connection limit" in result.stderr and
                  "--max-connections-per-peer" in result.stderr and "wrong key" not in result.stderr,
                  "client past the per-peer limit: %r" % result.stderr)
            check(result.stderr.count("connection limit") == 1, "told more than once: %r" % result.stderr)
    finally:
        limited.stop()


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    case = sys.argv[-1]
    try:
        if case in CASES and CASES[case] in (case_log_file_refused, case_log_file_sighup, case_config_checks,
                                             case_key_file_owners):
            need_root()
    except Skipped as skipped:
        print("skipped: %s" % skipped)
        sys.exit(SKIP)
    sys.exit(net_test.run_cases(CASES))
