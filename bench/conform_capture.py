#!/usr/bin/env python3
"""Throughput of the capture reader: zunq conform --pcap and zunq decode --pcap on a
capture of about --megabytes MB, one core, with the peak resident memory.

  python3 bench/conform_capture.py --zunq build/tools/zunq [--megabytes 1024] [--runs 3]

The capture is zunq demo's connections (every ModeWord, with a key file) written again
and again and joined with mergecap into one file; it is kept in --work for further runs.
Prints one line per command: MB/s (the median of the runs) and the peak memory.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def make_capture(zunq, work, megabytes):
    target = os.path.join(work, f"capture-{megabytes}MB.pcap")
    keys = os.path.join(work, "capture.keys")
    if os.path.exists(target) and os.path.exists(keys):
        return target, keys
    part = os.path.join(work, "part.pcap")
    subprocess.run([zunq, "demo", "--messages", "10000", "--pcap", part, "--key-log", keys, "--force"],
                   check=True, stdout=subprocess.DEVNULL)
    copies = max(1, (megabytes << 20) // os.path.getsize(part))
    # mergecap -a joins the files one after the other; each copy's connections open and
    # close again, so the reader holds one set of connections at a time.
    subprocess.run(["mergecap", "-a", "-F", "pcap", "-w", target] + [part] * copies, check=True)
    os.remove(part)
    return target, keys


def measure(args):
    """Wall seconds, peak resident KiB and CPU seconds of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return time.perf_counter() - start, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zunq", required=True)
    parser.add_argument("--megabytes", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="conform-bench")
    args = parser.parse_args()
    if shutil.which("mergecap") is None:
        sys.exit("mergecap (Wireshark's tools) is needed to join the capture")
    os.makedirs(args.work, exist_ok=True)
    capture, keys = make_capture(args.zunq, args.work, args.megabytes)
    size = os.path.getsize(capture) / 1e6
    print(f"capture: {capture}, {size:.0f} MB")
    for name, command in (("conform --pcap", ["conform", "--pcap", capture, "--key-file", keys]),
                          ("decode --pcap --json", ["decode", "--pcap", capture, "--key-file", keys, "--json"])):
        runs = [measure([args.zunq] + command) for _ in range(args.runs)]
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[2] for r in runs)
        peak = max(r[1] for r in runs) / 1024
        print(f"{name:22s} {size / wall:8.1f} MB/s  ({wall:.2f} s wall, {cpu:.2f} s CPU, peak {peak:.0f} MB resident)")


if __name__ == "__main__":
    main()
