#!/usr/bin/env python3
"""zunq serve and gateway as services: the agent port, the drain, restarts beside a
draining instance, socket activation, the watchdog, reload, and real HAProxy reading
the agent.

    lifecycle_test.py --zunq PATH CASE

Built on the daemons and helpers of net_test.py and gateway_test.py. Cases that need a
network namespace of their own (the restart, which sets net.ipv4.tcp_migrate_req there)
or a program that is not installed say why and exit with 77 (skipped).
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
import threading
import time
import urllib.request

import net_test
from net_test import Daemon, Failure, check, run
import gateway_test
from gateway_test import EchoBackend

SKIPPED = 77


class Skip(Exception):
    pass


def agent_line(address):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port)), timeout=5) as sock:
        answer = b""
        while True:
            chunk = sock.recv(256)
            if not chunk:
                return answer.decode()
            answer += chunk


def agent_of(daemon):
    first = daemon.first
    return json.loads(first)["agent"] if daemon.json else re.search(r"agent=(\S+)", first).group(1)


class Client:
    """zunq client reading its texts from a pipe: a link that stays open while the case
    writes a line now and then, each answered on standard output."""

    def __init__(self, address, mode=1000, extra=()):
        self.process = subprocess.Popen([net_test.ZUNQ, "client", "--connect", address, "--mode", str(mode),
                                         "--timeout", "10"] + list(extra), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        check(line, "no reply to %r: %s" % (text, self.process.stderr.read() if self.process.poll() else ""))
        return line.rstrip("\n")

    def close(self):
        out, err = self.process.communicate(timeout=15)
        return self.process.returncode, err


def free_port(host="127.0.0.1"):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


# ---- cases ----

def case_agent_and_drain():
    """The agent says up with the share of free slots, then drain after SIGTERM. While
    draining, serve accepts nothing more, the open link runs on and is answered, and
    serve exits as soon as it closes, counting it as drained."""
    daemon = net_test.serve("--agent", "127.0.0.1:0", "--max-connections", "4", "--drain-timeout", "20")
    agent = agent_of(daemon)
    check(agent_line(agent) == "up 100%\n", "idle agent: %r" % agent_line(agent))
    link = Client(daemon.address)
    try:
        check(link.ask("one") == "one", "first reply")
        check(agent_line(agent) == "up 75%\n", "agent with 1 of 4 open: %r" % agent_line(agent))
        daemon.process.send_signal(signal.SIGTERM)
        daemon.wait_for(r"event=shutdown open=1 ")
        check(agent_line(agent) == "drain\n", "agent while draining: %r" % agent_line(agent))
        try:
            socket.create_connection(daemon.host_port(), timeout=2).close()
            raise Failure("a connection was accepted while draining")
        except ConnectionRefusedError:
            pass
        check(link.ask("two") == "two", "the open link is not answered while draining")
        started = time.monotonic()
        code, err = link.close()
        check(code == 0, "client: %d %s" % (code, err))
        check(daemon.process.wait(10) == 0, "serve did not exit with 0")
        took = time.monotonic() - started
        check(took < 5, "serve took %.1f s to stop after the last link closed" % took)
        daemon.thread.join(2)
        daemon.wait_for(r'event=close conn=\d+ reason="peer closed" messages=2 ')
        daemon.wait_for(r"event=stop drained=1 cut=0")
        print("stopped %.2f s after the last link closed" % took)
    finally:
        if link.process.poll() is None:
            link.process.kill()
        if daemon.process.poll() is None:
            daemon.process.kill()


def case_watchdog():
    """With WatchdogSec= (WATCHDOG_USEC) serve sends WATCHDOG=1 at half the interval."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(path)
            manager.settimeout(5)
            os.environ.update(NOTIFY_SOCKET=path, WATCHDOG_USEC="200000")
            try:
                daemon = net_test.serve()
            finally:
                del os.environ["NOTIFY_SOCKET"], os.environ["WATCHDOG_USEC"]
            try:
                notices, deadline = [], time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    notices.append(manager.recv(4096).decode())
            finally:
                check(daemon.stop() == 0, "serve did not exit with 0")
            beats = len([n for n in notices if n == "WATCHDOG=1"])
            # One every 0.1 s: about 10 in the second; a loaded machine may take fewer.
            check(beats >= 4, "%d WATCHDOG=1 notices in 1 s: %s" % (beats, notices))


def case_socket_activation():
    """Under systemd-socket-activate, serve takes the listening socket it is passed (the
    --listen address is then not bound) and serves on it."""
    activate = shutil.which("systemd-socket-activate")
    if not activate:
        raise Skip("systemd-socket-activate is not installed")
    port = free_port()
    process = subprocess.Popen([activate, "-l", "127.0.0.1:%d" % port, net_test.ZUNQ, "serve", "--listen",
                                "127.0.0.1:1", "--threads", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        deadline = time.monotonic() + 5
        while True:  # the socket is made by the activator before it starts serve
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except ConnectionRefusedError:
                check(time.monotonic() < deadline and process.poll() is None, "no socket on %d" % port)
                time.sleep(0.05)
        first = process.stdout.readline()
        check("address=127.0.0.1:%d " % port in first and "socket=activated" in first, "listen line: %r" % first)
        result = run(["client", "--connect", "127.0.0.1:%d" % port, "--text", "activated"], timeout=15)
        check(result.returncode == 0 and result.stdout == "activated\n", "client: %r %r" %
              (result.stdout, result.stderr))
    finally:
        process.send_signal(signal.SIGTERM)
        code = process.wait(10)
    check(code == 0, "serve under the activator exited with %d: %s" % (code, process.stderr.read()))


def in_namespace():
    """Runs the rest of the case in a network namespace of its own, where
    net.ipv4.tcp_migrate_req may be set without touching the host: the script runs
    itself again under unshare. False in the parent (whose work is then done)."""
    if os.environ.get("ZUNQ_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        with open("/proc/sys/net/ipv4/tcp_migrate_req", "w") as knob:
            knob.write("1\n")
        return True
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare or not shutil.which("ip"):
        raise Skip("a network namespace of its own needs root, unshare and ip")
    if subprocess.run([unshare, "--net", "true"], capture_output=True).returncode != 0:
        raise Skip("unshare --net is not allowed here")
    if not os.path.exists("/proc/sys/net/ipv4/tcp_migrate_req"):
        raise Skip("this kernel cannot migrate queued connections (net.ipv4.tcp_migrate_req)")
    env = dict(os.environ, ZUNQ_TEST_NETNS="1")
    child = subprocess.run([unshare, "--net", sys.executable] + sys.argv, env=env, timeout=120)
    if child.returncode != 0:
        raise Failure("the case failed in its namespace (exit %d)" % child.returncode)
    return False


class ShortLinks:
    """Threads that each run `zunq load` again and again: 8 links at a time, each of
    which connects, exchanges 20 messages and closes. Every run's summary is kept."""

    def __init__(self, address, threads=6):
        self.address = address
        self.stopping = threading.Event()
        self.runs = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.loop, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def loop(self):
        while not self.stopping.is_set():
            result = subprocess.run([net_test.ZUNQ, "load", "--connect", self.address, "--connections", "8",
                                     "--messages", "20", "--pipeline", "1", "--threads", "1", "--timeout", "10",
                                     "--json"], capture_output=True, text=True, timeout=60)
            with self.lock:
                self.runs.append((result.returncode, result.stdout, result.stderr))

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(70)
        return list(self.runs)


def case_restart_without_loss():
    """Under a load of short links, a second serve starts beside the first with
    --reuse-port, and the first is sent SIGTERM: it drains, the second takes every new
    link (those the kernel had queued for the first as well), and not one link fails
    and not one message is lost."""
    if not in_namespace():
        return
    address = "127.0.0.1:7000"
    # Every loader comes from 127.0.0.1: no per-peer limit, which a loaded machine's
    # closing links could reach.
    args = ["serve", "--listen", address, "--threads", "2", "--reuse-port", "--drain-timeout", "20",
            "--max-connections-per-peer", "0"]
    first = Daemon(args)
    load = ShortLinks(address)
    second = None
    try:
        first.wait_for(r"event=close .*messages=20 ", count=20)
        second = Daemon(args)
        second.wait_for(r"event=accept ", count=1)
        check(first.stop(signal.SIGTERM, timeout=25) == 0, "the first serve did not exit with 0")
        drained = re.search(r"event=stop drained=(\d+) cut=(\d+)", "\n".join(first.log()))
        check(drained and drained.group(2) == "0", "the first serve's stop line: %s" % first.log()[-1:])
        count = len(second.log())
        second.wait_for(r"event=close ", count=count // 2 + 40)  # the load goes on through the second
    finally:
        runs = load.stop()
        for daemon in (first, second):
            if daemon and daemon.process.poll() is None:
                daemon.stop()
    refusals = [l for d in (first, second) for l in d.log() if "event=refuse" in l]
    check(not refusals, "refused: %s" % refusals[:3])
    summaries = []
    for code, out, err in runs:
        check(out.strip(), "a load run printed no summary: %s" % err)
        summary = json.loads(out.strip().splitlines()[-1])
        check(code == 0 and summary["failed_connections"] == 0 and summary["lost"] == 0 and
              summary["answered"] == summary["sent"] == 160, "a load run failed: %d %s %s" % (code, summary, err))
        summaries.append(summary)
    first_links = len([l for l in first.log() if "event=close" in l])
    second_links = len([l for l in second.log() if "event=close" in l])
    print("%d runs of 8 links, %d messages: %d links on the first, %d on the second, the first drained %s" %
          (len(summaries), sum(s["answered"] for s in summaries), first_links, second_links, drained.group(1)))


def haproxy_config(stats, front, servers):
    """doc/deployment.md's haproxy.cfg, on loopback: its bind, servers and stats socket
    replaced by the test's, its log lines left out, and a maxconn that any descriptor
    limit allows."""
    with open(os.path.join(net_test_dir(), "..", "..", "doc", "deployment.md")) as page:
        text = page.read()
    block = re.search(r"## Behind HAProxy.*?```\n(.*?)```", text, re.S).group(1)
    lines = []
    for line in block.splitlines():
        word = line.split()[0] if line.split() else ""
        if word in ("log", "server") or line.strip() == "option tcplog":
            continue
        if word == "stats" and "socket" in line:
            line = "    stats socket %s mode 600 level admin" % stats
        if word == "bind":
            line = "    bind 127.0.0.1:%d" % front
        if word == "maxconn":
            line = "    maxconn 1000"
        lines.append(line)
        if word == "default-server":
            lines += ["    server %s 127.0.0.1:%d agent-port %d" % s for s in servers]
    return "\n".join(lines) + "\n"


def net_test_dir():
    return os.path.dirname(os.path.abspath(net_test.__file__))


def haproxy_status(stats):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(5)
        sock.connect(stats)
        sock.sendall(b"show stat\n")
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    rows = [line.split(",") for line in answer.decode().splitlines() if line and not line.startswith("#")]
    return {row[1]: row[17] for row in rows if row[0] == "gateways" and row[1].startswith("gw")}


def await_status(stats, wanted, timeout):
    started = time.monotonic()
    while True:
        status = haproxy_status(stats)
        if all(status.get(name, "").startswith(state) for name, state in wanted.items()):
            return time.monotonic() - started
        check(time.monotonic() - started < timeout, "HAProxy did not reach %s within %.0f s: %s" %
              (wanted, timeout, status))
        time.sleep(0.02)


def upstreams(daemon):
    """The links that reached the gateway's upstream: its upstream lines."""
    return len([r for r in daemon.records() if r.get("event") == "upstream"])


def upstream_up(daemon):
    address = json.loads(daemon.first)["metrics"]
    with urllib.request.urlopen("http://%s/metrics" % address, timeout=5) as page:
        return gateway_test.metric(page.read().decode(), "zunq_upstream_up")


def case_haproxy_agent():
    """Two gateways behind HAProxy with doc/deployment.md's haproxy.cfg (agent-check on
    each gateway's --agent port). The first gateway's backend is killed: its agent says
    down, HAProxy marks it down within 3 s, and every new client link goes to the other
    gateway without a failure. The backend comes back: the gateway's probe finds it and
    HAProxy marks the gateway up again."""
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)
    if not haproxy:
        raise Skip("haproxy is not installed")
    backends = [EchoBackend(), EchoBackend()]
    gateways = [gateway_test.gateway(b.address, "--accept-proxy", "--agent", "127.0.0.1:0", "--metrics", "127.0.0.1:0")
                for b in backends]
    scratch = tempfile.mkdtemp()
    stats = os.path.join(scratch, "haproxy.sock")
    front = free_port()
    servers = [("gw%d" % (i + 1),) + gateways[i].host_port()[1:] + (int(agent_of(gateways[i]).rsplit(":", 1)[1]),)
               for i in range(2)]
    config = os.path.join(scratch, "haproxy.cfg")
    with open(config, "w") as out:
        out.write(haproxy_config(stats, front, servers))
    balancer = subprocess.Popen([haproxy, "-db", "-f", config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(stats):
            if balancer.poll() is not None:
                raise Failure("haproxy exited: %s" % balancer.stderr.read())
            check(time.monotonic() < deadline, "haproxy made no stats socket")
            time.sleep(0.05)
        await_status(stats, {"gw1": "UP", "gw2": "UP"}, 10)
        # A link through the first gateway: its end tells the gateway that the backend went.
        # The balance is leastconn: while the links stay open, the next goes to the other.
        links, held = [], None
        for _ in range(4):
            before = upstreams(gateways[0])
            link = Client("127.0.0.1:%d" % front)
            links.append(link)
            check(link.ask("hold") == "hold", "a first link through HAProxy")
            if upstreams(gateways[0]) > before:
                held = link
                break
        check(held is not None, "no link reached the first gateway")
        backends[0].process.kill()
        backends[0].process.wait()
        took = await_status(stats, {"gw1": "DOWN", "gw2": "UP"}, 3)
        check(agent_line(agent_of(gateways[0])) == "down\n", "the first gateway's agent")
        check(upstream_up(gateways[0]) == 0 and upstream_up(gateways[1]) == 1, "zunq_upstream_up after the kill")
        before = upstreams(gateways[1])
        for i in range(10):
            result = run(["client", "--connect", "127.0.0.1:%d" % front, "--text", "after %d" % i], timeout=15)
            check(result.returncode == 0 and result.stdout == "after %d\n" % i, "client %d after the kill: %r %r %s\n%s\n%s" %
                  (i, result.stdout, result.stderr, haproxy_status(stats), "\n".join(gateways[0].log()[-4:]),
                   "\n".join(gateways[1].log()[-4:])))
        after = upstreams(gateways[1])
        check(after - before == 10, "%d of 10 new links reached the second gateway" % (after - before))
        # The backend back on its port: the probe finds it, and HAProxy takes the gateway back.
        backends[0] = EchoBackend("--listen", backends[0].address)
        back = await_status(stats, {"gw1": "UP"}, 10)
        check(upstream_up(gateways[0]) == 1, "zunq_upstream_up once the backend is back")
        print("marked down %.2f s after the kill; up again %.2f s after the backend came back" % (took, back))
        for link in links:
            link.process.kill()
            link.process.wait()
    finally:
        balancer.terminate()
        balancer.wait(10)
        for daemon in gateways:
            daemon.process.send_signal(signal.SIGTERM)
            daemon.stop(signal.SIGTERM)
        for backend in backends:
            backend.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def write_config(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o600)


def write_key(path, seed):
    with open(path, "wb") as out:
        out.write(bytes([1 + seed]) + bytes((seed * 7 + i * 13) % 256 for i in range(31)))
    os.chmod(path, 0o600)


def hang_up(daemon, count):
    """SIGHUP, then the `count`th reload line (taken or refused), without its time and
    level."""
    daemon.process.send_signal(signal.SIGHUP)
    return re.sub(r"^ts=\S+ level=\S+ ", "", daemon.wait_for(r"event=reload", count=count)[-1])


def case_reload_serve():
    """SIGHUP reads the config file and the key file again: new links get the new
    ModeWord, key and reply prefix, the link open keeps its own; a config that fails is
    refused with the reason and the settings in use stay; the service manager hears
    RELOADING=1 and then READY=1; a restart-only setting is named, not taken."""
    with tempfile.TemporaryDirectory() as scratch:
        config, old_key, new_key = (os.path.join(scratch, name) for name in ("serve.toml", "old.key", "new.key"))
        write_key(old_key, 1)
        write_key(new_key, 2)
        write_config(config, 'mode = "1002"\nkey-file = "%s"\nreply-prefix = "old: "\n' % old_key)
        notify = os.path.join(scratch, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(notify)
            manager.settimeout(5)
            os.environ["NOTIFY_SOCKET"] = notify
            try:
                daemon = Daemon(["serve", "--listen", "127.0.0.1:0", "--threads", "2", "--config", config])
            finally:
                del os.environ["NOTIFY_SOCKET"]
            held = None
            try:
                check("READY=1" in manager.recv(4096).decode(), "no READY=1 at the start")
                held = Client(daemon.address, 1002, ["--key-file", old_key])
                check(held.ask("a") == "old: a", "the first link's reply")
                write_config(config, 'mode = "1003"\nkey-file = "%s"\nreply-prefix = "new: "\njson = true\n'
                             % new_key)
                line = hang_up(daemon, 1)
                check("event=reload mode=1003 keys=key-file" in line and 'restart_needed="json"' in line,
                      "reload line: %s" % line)
                notices = [manager.recv(4096).decode() for _ in range(2)]
                check(notices[0] == "RELOADING=1" and "READY=1" in notices[1], "notices at the reload: %s" % notices)
                check(held.ask("b") == "old: b", "the open link did not keep its settings")
                fresh = run(["client", "--connect", daemon.address, "--mode", "1003", "--key-file", new_key, "--text",
                             "c"], timeout=15)
                check(fresh.returncode == 0 and fresh.stdout == "new: c\n", "a new link: %r %r" %
                      (fresh.stdout, fresh.stderr))
                stale = run(["client", "--connect", daemon.address, "--mode", "1002", "--key-file", old_key, "--text",
                             "d", "--timeout", "5"], timeout=15)
                check(stale.returncode == 1, "a new link under the old settings: %r" % stale.stdout)
                # A config that fails: refused and logged, the settings in use stay.
                for broken in ('mode = "1003"\nno-such-setting = 1\n', 'key-file = "%s"\n' %
                               os.path.join(scratch, "missing.key")):
                    write_config(config, broken)
                    count = len([l for l in daemon.log() if "event=reload" in l]) + 1
                    line = hang_up(daemon, count)
                    check(line.startswith("event=reload-refused reason=") and "kept=" in line, "refused: %s" % line)
                    again = run(["client", "--connect", daemon.address, "--mode", "1003", "--key-file", new_key,
                                 "--text", "e"], timeout=15)
                    check(again.returncode == 0 and again.stdout == "new: e\n", "after a refused reload: %r %r" %
                          (again.stdout, again.stderr))
                code, err = held.close()
                check(code == 0, "the held link: %s" % err)
            finally:
                if held and held.process.poll() is None:
                    held.process.kill()
                check(daemon.stop() == 0, "serve did not exit with 0")


def case_reload_gateway():
    """A gateway's reload: new links go to the new upstream with the new reply items
    and connection limit, the link open stays on the old upstream."""
    backends = [EchoBackend("--prefix", "one "), EchoBackend("--prefix", "two ")]
    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "gateway.toml")
        write_config(config, 'upstream = "%s"\n' % backends[0].address)
        daemon = Daemon(["gateway", "--listen", "127.0.0.1:0", "--threads", "2", "--config", config])
        held = None
        try:
            held = Client(daemon.address)
            check(held.ask("a") == "one a", "the first link")
            write_config(config, 'upstream = "%s"\nreply-text4 = "CHANGED"\nmax-connections = 50\n' %
                         backends[1].address)
            line = hang_up(daemon, 1)
            check("upstream=%s" % backends[1].address in line and "max_connections=50" in line, "reload: %s" % line)
            check(held.ask("b") == "one b", "the open link left its upstream")
            fresh = run(["client", "--connect", daemon.address, "--text", "c"], timeout=15)
            check(fresh.returncode == 0 and fresh.stdout == "two c\n" and "CONNECT|Y|CHANGED|1|" in fresh.stderr,
                  "a new link: %r %r" % (fresh.stdout, fresh.stderr))
            held.close()
        finally:
            if held and held.process.poll() is None:
                held.process.kill()
            check(daemon.stop() == 0, "gateway did not exit with 0")
            for backend in backends:
                backend.stop()


CASES = {
    "agent_and_drain": case_agent_and_drain,
    "watchdog": case_watchdog,
    "socket_activation": case_socket_activation,
    "restart_without_loss": case_restart_without_loss,
    "haproxy_agent": case_haproxy_agent,
    "reload_serve": case_reload_serve,
    "reload_gateway": case_reload_gateway,
}


def main():
    try:
        return net_test.run_cases(CASES, limit=110)
    except Skip as skip:
        print("skipped: %s" % skip)
        return SKIPPED


if __name__ == "__main__":
    sys.exit(main())
