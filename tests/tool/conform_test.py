#!/usr/bin/env python3
"""zunq conform and zunq decode --pcap on captures.

  fixtures      one capture per rule, each breaking exactly that rule: reported under
                that rule's name, with its direction, frame and offset, and nothing else
  own_captures  zunq demo --pcap under every ModeWord, with a key file and with the
                default-key exchange: no deviation
  reassembly    segments out of order, sent again and overlapping give the report of
                the same connection in order
  decode_pcap   decode --pcap prints every frame of both directions, tagged
  outputs       the table, --junit, and the exit codes 0, 1 and 2
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

MODES = [1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259]


def run(args, expect=None):
    p = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if expect is not None and p.returncode != expect:
        sys.exit(f"{' '.join(args)}: exit {p.returncode}, expected {expect}\n{p.stdout[-2000:]}\n{p.stderr[-2000:]}")
    return p


def conform_json(zunq, pcap, keys=None, expect=None):
    args = [zunq, "conform", "--pcap", pcap, "--json"]
    if keys:
        args += ["--key-file", keys]
    p = run(args, expect)
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    summary = [line["summary"] for line in lines if "summary" in line]
    if len(summary) != 1:
        sys.exit(f"{pcap}: expected one summary, got {p.stdout}")
    return [line for line in lines if "summary" not in line], summary[0]


def make_fixtures(args):
    os.makedirs(args.work)
    run([args.fixtures, args.work], 0)
    os.chmod(os.path.join(args.work, "keys.txt"), 0o600)
    with open(os.path.join(args.work, "manifest.tsv")) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


# Rules that only a live peer shows.
LIVE_ONLY = {"live.echo"}


def case_fixtures(args):
    failures = []
    manifest = make_fixtures(args)
    # Every rule has a fixture, and doc/conform.md names it.
    rules = [line.split()[0] for line in run([args.zunq, "conform", "--list-rules"], 0).stdout.splitlines()]
    covered = {row[1] for row in manifest}
    missing = [r for r in rules if r not in covered and r not in LIVE_ONLY]
    if missing:
        failures.append(f"rules without a fixture: {missing}")
    with open(args.doc) as f:
        doc = f.read()
    undocumented = [r for r in rules if f"| `{r}` |" not in doc]
    if undocumented:
        failures.append(f"rules that doc/conform.md does not list: {undocumented}")
    for name, rule, direction, frame, offset, keys in manifest:
        pcap = os.path.join(args.work, name + ".pcap")
        key = None if keys == "-" else os.path.join(args.work, keys)
        deviations, summary = conform_json(args.zunq, pcap, key, 0 if rule == "-" else 1)
        got = [(d["rule"], d["direction"], d["frame"], d["offset"]) for d in deviations]
        want = [] if rule == "-" else [(rule, direction, int(frame), int(offset))]
        if got != want:
            failures.append(f"{name}: expected {want}, got {got}")
        if summary["deviations"] != len(want) or summary["connections"] != 1:
            failures.append(f"{name}: summary {summary}")
        for d in deviations:
            if d["connection"] != "10.0.0.1:40001 10.0.0.2:47100" or not d["expected"] or not d["found"]:
                failures.append(f"{name}: deviation {d}")
    if failures:
        sys.exit("\n".join(failures))


def case_own_captures(args):
    os.makedirs(args.work)
    for default_key in (False, True):
        pcap = os.path.join(args.work, f"demo-{default_key}.pcap")
        keys = os.path.join(args.work, f"demo-{default_key}.keys")
        demo = [args.zunq, "demo", "--messages", "40", "--pcap", pcap, "--key-log", keys]
        run(demo + (["--default-key"] if default_key else []), 0)
        deviations, summary = conform_json(args.zunq, pcap, None if default_key else keys, 0)
        if deviations or summary["connections"] != len(MODES) or summary["frames"] != len(MODES) * 82:
            sys.exit(f"demo capture (default key {default_key}): {deviations[:5]} {summary}")
    # Without the key file, a shared-key capture is readable under kinds 0 and 4 only:
    # each enciphered connection says once that its frames cannot be read.
    deviations, summary = conform_json(args.zunq, os.path.join(args.work, "demo-False.pcap"), None, 1)
    if sorted(d["rule"] for d in deviations) != ["frame.unreadable"] * 6:
        sys.exit(f"capture without its keys: {deviations}")


def case_reassembly(args):
    make_fixtures(args)
    keys = os.path.join(args.work, "keys.txt")
    reports = {}
    variants = ["in_order", "out_of_order", "retransmitted", "overlapping"]
    # The same capture as pcapng, where Wireshark's editcap is there to write it.
    editcap = shutil.which("editcap")
    if editcap:
        run([editcap, "-F", "pcapng", os.path.join(args.work, "reassembly_out_of_order.pcap"),
             os.path.join(args.work, "reassembly_pcapng.pcap")], 0)
        variants.append("pcapng")
    for variant in variants:
        deviations, summary = conform_json(args.zunq, os.path.join(args.work, f"reassembly_{variant}.pcap"), keys, 1)
        summary.pop("source")
        reports[variant] = (deviations, summary)
    first = reports["in_order"]
    if [d["rule"] for d in first[0]] != ["header.marker"] or first[1]["frames"] != 42:
        sys.exit(f"in order: {first}")
    for variant, report in reports.items():
        if report != first:
            sys.exit(f"{variant} differs from in order:\n{report}\n{first}")


def case_decode_pcap(args):
    os.makedirs(args.work)
    pcap = os.path.join(args.work, "demo.pcap")
    keys = os.path.join(args.work, "demo.keys")
    run([args.zunq, "demo", "--messages", "3", "--pcap", pcap, "--key-log", keys], 0)
    p = run([args.zunq, "decode", "--pcap", pcap, "--key-file", keys, "--json"], 0)
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    frames = [line for line in lines if line.get("status") == "ok"]
    if len(frames) != len(MODES) * 8:
        sys.exit(f"decode --pcap: {len(frames)} frames delivered, expected {len(MODES) * 8}")
    for line in frames:
        if line.get("direction") not in ("client", "server") or not line.get("link", "").endswith(":47100"):
            sys.exit(f"decode --pcap: untagged line {line}")
    texts = [line.get("payload") for line in frames if line.get("direction") == "client" and line.get("type") == "text"]
    if "client message 1" not in texts:
        sys.exit(f"decode --pcap: client texts {texts[:4]}")
    text = run([args.zunq, "decode", "--pcap", pcap, "--key-file", keys], 0).stdout
    if "direction=server" not in text or "link=" not in text:
        sys.exit("decode --pcap text form:\n" + text[:2000])


def many_connections_capture(path, count):
    """count connections opened at once (a SYN each), none of them closed."""
    def packet(src_port, flags, seq, data=b""):
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40 + len(data), 1, 0x4000, 64, 6, 0,
                         bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
        tcp = struct.pack("!HHIIBBHHH", src_port, 47100, seq, 0, 0x50, flags, 65535, 0, 0)
        return b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + tcp + data
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        packets = [packet(20000 + i, 0x02, 99) for i in range(count)]
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", 1700000000, i, len(p), len(p)) + p)


def case_outputs(args):
    make_fixtures(args)
    work = args.work
    keys = os.path.join(work, "keys.txt")
    clean = os.path.join(work, "clean_1259.pcap")
    broken = os.path.join(work, "header_flags.pcap")
    run([args.zunq, "conform", "--pcap", clean, "--key-file", keys], 0)
    table = run([args.zunq, "conform", "--pcap", broken, "--key-file", keys], 1).stdout
    if "header.flags" not in table or "expected 0x09, found 0x08" not in table or "by rule: header.flags 1" not in table:
        sys.exit("table:\n" + table)
    junit = os.path.join(work, "report.xml")
    run([args.zunq, "conform", "--pcap", broken, "--key-file", keys, "--junit", junit], 1)
    suites = ElementTree.parse(junit).getroot()
    cases = suites.findall("./testsuite/testcase")
    failed = [c.get("name") for c in cases if c.find("failure") is not None]
    if failed != ["header.flags"] or len(cases) < 40:
        sys.exit(f"junit: failed {failed} of {len(cases)}")
    # Cannot run: not a capture, a missing file, a key file that others may read.
    notcapture = os.path.join(work, "not.pcap")
    with open(notcapture, "wb") as f:
        f.write(b"this is not a capture file at all")
    run([args.zunq, "conform", "--pcap", notcapture], 2)
    run([args.zunq, "conform", "--pcap", os.path.join(work, "missing.pcap")], 2)
    os.chmod(keys, 0o644)
    run([args.zunq, "conform", "--pcap", clean, "--key-file", keys], 2)
    os.chmod(keys, 0o600)
    run([args.zunq, "conform"], 2)
    # The key file's forms: a line with its two ends swapped, a bare block, the 32 bytes
    # themselves; a line that does not parse stops the run.
    with open(keys) as f:
        client, server, block = f.read().split()
    enciphered = os.path.join(work, "clean_1003.pcap")
    for name, text in (("swapped", f"{server} {client} {block}\n"), ("bare", f"# all\n{block}\n"),
                       ("raw", bytes.fromhex(block)), ("wrong", f"10.9.9.9:1 10.0.0.2:47100 {block}\n")):
        path = os.path.join(work, name + ".keys")
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        os.chmod(path, 0o600)
        deviations, _ = conform_json(args.zunq, enciphered, path, 1 if name == "wrong" else 0)
        if name == "wrong" and [d["rule"] for d in deviations] != ["frame.unreadable"]:
            sys.exit(f"key file naming another connection: {deviations}")
    bad = os.path.join(work, "bad.keys")
    with open(bad, "w") as f:
        f.write("10.0.0.1:40001 " + block + "\n")
    os.chmod(bad, 0o600)
    p = run([args.zunq, "conform", "--pcap", enciphered, "--key-file", bad], 2)
    if "line 1" not in p.stderr:
        sys.exit("a key file line that does not parse: " + p.stderr)
    # Without the handshake the client is the end on the higher port, unless --port says
    # otherwise: here the server's port is the higher one.
    partial = os.path.join(work, "no_handshake.pcap")
    run([args.zunq, "conform", "--pcap", partial, "--key-file", keys, "--port", "47100"], 0)
    deviations, _ = conform_json(args.zunq, partial, keys, 1)
    if not deviations or deviations[0]["connection"] != "10.0.0.2:47100 10.0.0.1:40001":
        sys.exit(f"no handshake, no --port: {deviations[:2]}")
    # More connections open at once than are checked: no pass, and said why.
    crowd = os.path.join(work, "crowd.pcap")
    many_connections_capture(crowd, 1100)
    p = run([args.zunq, "conform", "--pcap", crowd], 2)
    if "76 connections not checked" not in p.stderr:
        sys.exit("crowd: " + p.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zunq", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--doc", default=os.path.join(os.path.dirname(__file__), "..", "..", "doc", "conform.md"))
    parser.add_argument("case")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    globals()["case_" + args.case](args)


if __name__ == "__main__":
    main()
