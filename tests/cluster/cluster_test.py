#!/usr/bin/env python3
"""zunq gateway scaled out behind HAProxy, on hosts made of network namespaces.

    cluster_test.py --zunq PATH [--haproxy PATH]

Seven namespaces: a switch (one bridge) and six hosts on 10.77.0.0/24 joined to it by
veth pairs: client (.10), lb (.2, HAProxy in TCP mode with send-proxy-v2 and health
checks), gw1-gw3 (.11-.13, one zunq gateway each, pinned to a core of its own) and be
(.20, tests/net/echo_backend.py). No namespace has a route out, so no traffic leaves
them. The case runs:

  1. zunq load through HAProxy under every ModeWord: every reply checked, nothing lost;
  2. throughput with 1, 2 and 3 gateways (printed, not asserted);
  3. one gateway killed mid-load: its links end with a clear reason, HAProxy marks it
     down within its check interval, new links go to the others, the links on the
     others lose nothing;
  4. one gateway host cut off with nftables, then restored: the same, and it takes
     links again after it comes back;
  5. the backend saw every client's real address.

Needs root, iproute2, nftables and haproxy; without them it prints why and exits with
77 (skipped). The namespaces and processes are removed however the case ends.
"""
import argparse
import atexit
import csv
import ctypes
import io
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

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
BACKEND = os.path.join(HERE, "..", "net", "echo_backend.py")
ALL_MODES = [1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259]
CASE_LIMIT = 300

SUBNET = "10.77.0"
HOSTS = {"client": 10, "lb": 2, "gw1": 11, "gw2": 12, "gw3": 13, "be": 20}
GATEWAYS = ["gw1", "gw2", "gw3"]
FRONT_PORT, GATEWAY_PORT, BACKEND_PORT = 7000, 7000, 7100
CHECK_INTER, CHECK_FALL, CHECK_RISE, CHECK_TIMEOUT = 0.3, 2, 2, 0.5


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def die_with_parent():
    """In the child before exec: killed when the test dies, even by SIGKILL."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def remove_stale_namespaces():
    """Namespaces left by an earlier run that was killed before it could clean up."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for name in re.findall(r"^(zq(\d+)-\w+)", listed, re.M):
        if not os.path.exists("/proc/%s" % name[1]):
            subprocess.run(["ip", "netns", "del", name[0]], capture_output=True, timeout=10)


def address(host):
    return "%s.%d" % (SUBNET, HOSTS[host])


class Cluster:
    """The namespaces, the processes in them, and their removal."""

    def __init__(self, zunq, haproxy):
        self.zunq = zunq
        self.haproxy = haproxy
        self.prefix = "zq%d" % os.getpid()
        self.made = []
        self.processes = []
        self.scratch = tempfile.mkdtemp(prefix="zunq-cluster-")
        cores = sorted(os.sched_getaffinity(0))
        # Each gateway its own core; HAProxy, the backend and the load share the rest
        # (all of them wrap around when there are few cores).
        take = lambda i: cores[i % len(cores)]
        self.cores = {"gw1": [take(0)], "gw2": [take(1)], "gw3": [take(2)], "lb": [take(3), take(4)],
                      "be": [take(5), take(6), take(7)], "client": [take(i) for i in range(8, max(12, len(cores)))]}
        self.gateways = {}
        self.backend_lines = []

    def ns(self, host):
        return "%s-%s" % (self.prefix, host)

    def ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)

    def build(self):
        switch = self.ns("sw")
        self.ip("netns", "add", switch)
        self.made.append(switch)
        self.ip("-n", switch, "link", "add", "br0", "type", "bridge")
        self.ip("-n", switch, "link", "set", "br0", "up")
        for host in HOSTS:
            name = self.ns(host)
            self.ip("netns", "add", name)
            self.made.append(name)
            self.ip("-n", switch, "link", "add", "p-" + host, "type", "veth", "peer", "name", "eth0", "netns", name)
            self.ip("-n", switch, "link", "set", "p-" + host, "master", "br0", "up")
            self.ip("-n", name, "addr", "add", address(host) + "/24", "dev", "eth0")
            self.ip("-n", name, "link", "set", "eth0", "up")
            self.ip("-n", name, "link", "set", "lo", "up")

    def spawn(self, host, args, cores=None, **kwargs):
        pinned = ["taskset", "-c", ",".join(str(c) for c in (cores or self.cores[host]))]
        process = subprocess.Popen(["ip", "netns", "exec", self.ns(host)] + pinned + args, start_new_session=True,
                                   preexec_fn=die_with_parent, **kwargs)
        self.processes.append(process)
        return process

    def run(self, host, args, timeout=60):
        process = self.spawn(host, args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop(process)
            raise Failure("%s on %s did not finish within %d s" % (" ".join(args), host, timeout))
        return process.returncode, out, err

    @staticmethod
    def stop(process, sig=signal.SIGKILL):
        if process.poll() is None:
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                pass
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(5)

    def cleanup(self):
        for process in self.processes:
            try:
                self.stop(process)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.processes = []
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
        self.made = []
        shutil.rmtree(self.scratch, ignore_errors=True)

    # ---- the hosts' programs ----

    def start_backend(self):
        process = self.spawn("be", ["/usr/bin/python3", BACKEND, "--listen", "%s:%d" % (address("be"), BACKEND_PORT),
                                    "--workers", str(len(self.cores["be"]))],
                             stdout=subprocess.PIPE, text=True, bufsize=1)
        first = process.stdout.readline()
        check("listen" in first, "the backend did not start: %r" % first)
        threading.Thread(target=lambda: self.backend_lines.extend(json.loads(l) for l in process.stdout),
                         daemon=True).start()

    def start_gateway(self, host, mode):
        process = self.spawn(host, [self.zunq, "gateway", "--listen", "0.0.0.0:%d" % GATEWAY_PORT, "--upstream",
                                    "%s:%d" % (address("be"), BACKEND_PORT), "--mode", str(mode), "--threads", "1",
                                    "--accept-proxy", "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        first = process.stdout.readline()
        if '"listen"' not in first:
            raise Failure("gateway on %s did not start: %r %r" % (host, first, process.stderr.read()))
        lines = []
        threading.Thread(target=lambda: lines.extend(json.loads(l) for l in process.stdout), daemon=True).start()
        self.gateways[host] = (process, lines)

    def stop_gateway(self, host, sig=signal.SIGTERM):
        process, _ = self.gateways.pop(host)
        self.stop(process, sig)
        if sig == signal.SIGTERM and process.returncode != 0:
            raise Failure("gateway on %s exited with %d after SIGTERM: %s" % (host, process.returncode,
                                                                          process.stderr.read()))

    def gateway_log(self, host):
        return list(self.gateways[host][1])

    def start_haproxy(self):
        config = os.path.join(self.scratch, "haproxy.cfg")
        self.stats = os.path.join(self.scratch, "haproxy.sock")
        servers = "".join("  server %s %s:%d\n" % (g, address(g), GATEWAY_PORT) for g in GATEWAYS)
        with open(config, "w") as out:
            out.write(HAPROXY_CONFIG.format(stats=self.stats, threads=len(self.cores["lb"]), bind=address("lb"),
                                            port=FRONT_PORT, inter=int(CHECK_INTER * 1000), fall=CHECK_FALL,
                                            rise=CHECK_RISE, timeout=int(CHECK_TIMEOUT * 1000), servers=servers))
        self.haproxy_process = self.spawn("lb", [self.haproxy, "-db", "-f", config], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.stats):
            if self.haproxy_process.poll() is not None:
                raise Failure("haproxy exited: %s" % self.haproxy_process.stderr.read())
            check(time.monotonic() < deadline, "haproxy made no stats socket")
            time.sleep(0.05)

    def haproxy_command(self, command):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(5)
            sock.connect(self.stats)
            sock.sendall((command + "\n").encode())
            answer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return answer.decode()
                answer += chunk

    def servers(self):
        """Each gateway's HAProxy status and its sessions: now and in all."""
        text = self.haproxy_command("show stat").lstrip("# ")
        rows = csv.DictReader(io.StringIO(text))
        return {r["svname"]: {"status": r["status"], "scur": int(r["scur"]), "stot": int(r["stot"])}
                for r in rows if r["pxname"] == "gateways" and r["svname"] in GATEWAYS}

    def await_status(self, wanted, timeout=15.0):
        """Waits until every named gateway has its status; the seconds it took."""
        started = time.monotonic()
        while True:
            state = self.servers()
            if all(state[g]["status"].startswith(s) for g, s in wanted.items()):
                return time.monotonic() - started
            check(time.monotonic() - started < timeout, "HAProxy did not reach %s within %.0f s: %s" %
                  (wanted, timeout, state))
            time.sleep(0.02)

    def set_state(self, host, state):
        self.haproxy_command("set server gateways/%s state %s" % (host, state))

    # ---- the client host ----

    def load_args(self, mode=1000, connections=24, messages=None, duration=None, pipeline=4, size=64):
        args = [self.zunq, "load", "--connect", "%s:%d" % (address("lb"), FRONT_PORT), "--mode", str(mode),
                "--connections", str(connections), "--pipeline", str(pipeline), "--size", str(size),
                "--threads", str(len(self.cores["client"])), "--timeout", "10", "--json"]
        return args + (["--messages", str(messages)] if messages else ["--duration", str(duration)])

    def load(self, **kwargs):
        code, out, err = self.run("client", self.load_args(**kwargs), timeout=90)
        check(out.strip(), "load printed no summary: %s" % err)
        return code, json.loads(out.strip().splitlines()[-1]), err

    def load_in_background(self, **kwargs):
        return self.spawn("client", self.load_args(**kwargs), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)

    def cut(self, host):
        rules = ("table inet zunqcut {\n"
                 "  chain input { type filter hook input priority 0; policy drop; iif lo accept; }\n"
                 "  chain output { type filter hook output priority 0; policy drop; oif lo accept; }\n"
                 "}\n")
        subprocess.run(["ip", "netns", "exec", self.ns(host), "nft", "-f", "-"], input=rules, text=True, check=True,
                       capture_output=True, timeout=10)

    def restore(self, host):
        subprocess.run(["ip", "netns", "exec", self.ns(host), "nft", "delete", "table", "inet", "zunqcut"],
                       check=True, capture_output=True, timeout=10)


HAPROXY_CONFIG = """\
global
  maxconn 4000
  nbthread {threads}
  stats socket {stats} mode 600 level admin

defaults
  mode tcp
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  timeout check {timeout}ms
  retries 2
  option redispatch

frontend zunq
  bind {bind}:{port}
  default_backend gateways

backend gateways
  balance roundrobin
  default-server send-proxy-v2 check inter {inter}ms fall {fall} rise {rise} on-marked-down shutdown-sessions
{servers}"""


def all_up(cluster):
    return cluster.await_status({g: "UP" for g in GATEWAYS})


def links_of(cluster, host):
    """The links that reached the gateway's upstream: its upstream lines."""
    return len([r for r in cluster.gateway_log(host) if r.get("event") == "upstream"])


def expect_clean(summary, err, what):
    check(summary["sent"] > 0 and summary["answered"] == summary["sent"] and summary["wrong"] == 0 and
          summary["refused"] == 0 and summary["lost"] == 0 and summary["failed_connections"] == 0,
          "%s: %s %s" % (what, summary, err))


# ---- the steps ----

def every_mode(cluster):
    for mode in ALL_MODES:
        for host in list(cluster.gateways):
            cluster.stop_gateway(host)
        for host in GATEWAYS:
            cluster.start_gateway(host, mode)
        all_up(cluster)
        code, summary, err = cluster.load(mode=mode, connections=24, messages=200)
        expect_clean(summary, err, "load under %d" % mode)
        check(code == 0, "load under %d: exit %d" % (mode, code))
        print("mode %d: %d messages on 24 links through HAProxy and 3 gateways, all answered" %
              (mode, summary["answered"]))


def throughput(cluster, mode=1003):
    for host in list(cluster.gateways):
        cluster.stop_gateway(host)
    for host in GATEWAYS:
        cluster.start_gateway(host, mode)
    all_up(cluster)
    results = []
    for count in (1, 2, 3):
        for i, host in enumerate(GATEWAYS):
            cluster.set_state(host, "ready" if i < count else "maint")
        cluster.await_status({g: ("UP" if i < count else "MAINT") for i, g in enumerate(GATEWAYS)})
        code, summary, err = cluster.load(mode=mode, connections=48, duration=3, pipeline=8, size=256)
        expect_clean(summary, err, "throughput load with %d gateways" % count)
        results.append(float(summary["msg_per_s"]))
        print("throughput, %d gateway(s), ModeWord %d, 256-byte texts: %.0f messages/s (cores: %s)" %
              (count, mode, results[-1], " ".join("%s=%s" % (g, cluster.cores[g]) for g in GATEWAYS[:count])))
    for host in GATEWAYS:
        cluster.set_state(host, "ready")
    all_up(cluster)
    print("throughput ratios against one gateway: %s" % " ".join("%.2f" % (r / results[0]) for r in results))
    return results


def await_links(cluster, total, timeout=10.0):
    deadline = time.monotonic() + timeout
    while sum(links_of(cluster, g) for g in cluster.gateways) < total:
        check(time.monotonic() < deadline, "not all %d links reached the gateways" % total)
        time.sleep(0.05)


def lose_one(cluster, victim, take_down, bring_back, what):
    """A long load on 48 links; victim is taken down mid-load. Checks the marking down,
    new links, the survivors, the clear reasons, and the return."""
    all_up(cluster)
    before = {g: links_of(cluster, g) for g in cluster.gateways}
    load = cluster.load_in_background(connections=48, duration=6, pipeline=4)
    await_links(cluster, sum(before.values()) + 48)
    time.sleep(1.0)
    on_victim = links_of(cluster, victim) - before[victim]
    check(on_victim > 0, "no link on %s" % victim)
    take_down()
    down_after = cluster.await_status({victim: "DOWN"})
    allowed = CHECK_INTER * (CHECK_FALL + 1) + CHECK_TIMEOUT * CHECK_FALL
    print("%s: HAProxy marked %s down after %.2f s (checks every %.1f s, fall %d, timeout %.1f s)" %
          (what, victim, down_after, CHECK_INTER, CHECK_FALL, CHECK_TIMEOUT))
    check(down_after <= allowed + 0.5, "%s marked down after %.2f s" % (victim, down_after))
    victim_total = cluster.servers()[victim]["stot"]
    code, summary, err = cluster.load(connections=12, messages=100)
    expect_clean(summary, err, "new links while %s is down" % victim)
    check(cluster.servers()[victim]["stot"] == victim_total, "new links went to %s while it was down" % victim)
    out, err = load.communicate(timeout=60)
    summary = json.loads(out.strip().splitlines()[-1])
    print("%s: the load: %s" % (what, summary))
    check(summary["failed_connections"] == on_victim,
          "%d links failed, %d were on %s: %s %s" % (summary["failed_connections"], on_victim, victim, summary, err))
    check(summary["wrong"] == 0 and summary["refused"] == 0 and
          summary["sent"] == summary["answered"] + summary["lost"] and summary["lost"] <= on_victim * 4,
          "the links on the others lost messages: %s" % summary)
    reasons = re.findall(r"link \d+: (.*)", err)
    check(reasons and all(r in ("connection closed by the peer", "connection lost: Connection reset by peer")
                          for r in reasons), "reasons the load gave: %s" % reasons)
    print("%s: %d links on %s ended (%s); the other %d lost nothing" %
          (what, on_victim, victim, sorted(set(reasons)), 48 - on_victim))
    bring_back()
    up_after = all_up(cluster)
    total = cluster.servers()[victim]["stot"]
    code, summary, err = cluster.load(connections=30, messages=100)
    expect_clean(summary, err, "after %s came back" % victim)
    taken = cluster.servers()[victim]["stot"] - total
    check(taken > 0, "%s took no links after it came back" % victim)
    print("%s: %s up again after %.2f s and took %d of 30 new links" % (what, victim, up_after, taken))


def kill_one(cluster):
    victim = "gw2"
    lose_one(cluster, victim, lambda: cluster.stop_gateway(victim, signal.SIGKILL),
             lambda: cluster.start_gateway(victim, 1000), "kill")


def cut_one(cluster):
    victim = "gw3"
    lose_one(cluster, victim, lambda: cluster.cut(victim), lambda: cluster.restore(victim), "partition")


def real_addresses(cluster):
    opened = [l for l in cluster.backend_lines if l.get("event") == "open"]
    peers = {l["peer"].rsplit(":", 1)[0] for l in opened}
    check(opened and peers == {address("client")}, "the backend saw %s (client %s, HAProxy %s)" %
          (peers, address("client"), address("lb")))
    print("the backend saw %d links, every one from the client's address %s" % (len(opened), address("client")))


def prerequisites(zunq, haproxy):
    if os.geteuid() != 0:
        return "not root (the cluster test makes network namespaces)"
    for tool in ("ip", "nft", "taskset"):
        if not shutil.which(tool):
            return "%s not found (install iproute2, nftables and util-linux; scripts/setup.sh does)" % tool
    if not haproxy:
        return "haproxy not found (scripts/setup.sh installs it)"
    if not os.path.exists("/usr/bin/python3"):
        return "/usr/bin/python3 not found"
    probe = "zqprobe%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return "cannot make a network namespace: %s" % made.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zunq", required=True)
    parser.add_argument("--haproxy", default=shutil.which("haproxy") or "/usr/sbin/haproxy")
    options = parser.parse_args()
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    haproxy = options.haproxy if os.path.exists(options.haproxy) else None
    why = prerequisites(options.zunq, haproxy)
    if why:
        print("skipped: %s" % why)
        return SKIP
    remove_stale_namespaces()
    cluster = Cluster(os.path.abspath(options.zunq), haproxy)
    atexit.register(cluster.cleanup)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: (_ for _ in ()).throw(Failure("stopped by a signal")))
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Failure("ran past %d s" % CASE_LIMIT)))
    signal.alarm(CASE_LIMIT)
    started = time.monotonic()
    try:
        cluster.build()
        cluster.start_backend()
        cluster.start_haproxy()
        every_mode(cluster)
        throughput(cluster)
        for host in list(cluster.gateways):
            cluster.stop_gateway(host)
        for host in GATEWAYS:
            cluster.start_gateway(host, 1000)
        kill_one(cluster)
        cut_one(cluster)
        real_addresses(cluster)
    except Failure as failure:
        print("FAILED cluster: %s" % failure)
        return 1
    finally:
        signal.alarm(0)
        cluster.cleanup()
    print("ok cluster (%.0f s)" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
