#!/usr/bin/env python3
"""Messages per second of a round trip (encode, then decode at the other end) through
zunq and through the C++ API, measured in one run, and the package's cost per message
on top of the C++ API's.

    bench.py --reference build/python/zunq_python_bench_reference [--seconds S] [--markdown]

The reference program runs the same loop in C++: one Codec, a sender's and a
receiver's key block, the packet copied before it is decoded (as the package copies
the caller's bytes). Each case runs about S seconds a side (default 1) in five rounds
that take turns between the two, so that both see the same machine; the best round
of each counts. Nothing here is asserted: the figures are for reading.
"""
import argparse
import subprocess
import sys
import time

import zunq

CASES = [
    ("64 B, cipher kind 1", 1001, 64),
    ("4 KiB, cipher kind 2", 1002, 4096),
]
TARGET_OVERHEAD_US = 1.0  # for 64 bytes


def text_of(size):
    return bytes(b"the same words "[i % 15] for i in range(size))


def key():
    return bytearray(0x31 + i for i in range(32))


def python_round_trips(mode, size, count):
    codec = zunq.Codec()
    sender, receiver = key(), key()
    text = text_of(size)
    encode, decode, msg_type = codec.encode, codec.decode, zunq.MSG_TEXT
    start = time.perf_counter()
    for _ in range(count):
        decode(receiver, encode(mode, 0, msg_type, sender, text))
    took = time.perf_counter() - start
    check = decode(receiver, encode(mode, 0, msg_type, sender, text))
    if check.status != zunq.Status.OK or check.text != text:
        sys.exit("round trip under %d failed: %r" % (mode, check))
    return took


def reference_round_trips(program, mode, size, count):
    result = subprocess.run([program, str(mode), str(size), str(count)], capture_output=True, text=True, check=True)
    return float(result.stdout)


def count_for(measure, seconds):
    """The number of round trips that takes about `seconds`."""
    count = 200
    while True:
        took = measure(count)
        if took > 0.05:
            return max(1, int(count * seconds / took))
        count *= 4


def rates(python, native, seconds, rounds=5):
    """Messages per second of each side, the best of `rounds` turns each."""
    python_count, native_count = count_for(python, seconds / rounds), count_for(native, seconds / rounds)
    python_best = native_best = float("inf")
    for _ in range(rounds):
        python_best = min(python_best, python(python_count))
        native_best = min(native_best, native(native_count))
    return python_count / python_best, native_count / native_best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", required=True, help="the zunq_python_bench_reference program")
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()

    print("| Round trip | zunq (Python) | C++ API | Python µs/message | C++ µs/message | Overhead |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, mode, size in CASES:
        python, native = rates(lambda n: python_round_trips(mode, size, n),
                               lambda n: reference_round_trips(args.reference, mode, size, n), args.seconds)
        overhead = 1e6 / python - 1e6 / native
        print("| %s (ModeWord %d) | %.0f /s | %.0f /s | %.2f | %.2f | %+.2f µs |" %
              (name, mode, python, native, 1e6 / python, 1e6 / native, overhead))
        if size == 64:
            verdict = "within" if overhead <= TARGET_OVERHEAD_US else "ABOVE"
            footer = "64-byte overhead %.2f µs: %s the %.1f µs target" % (overhead, verdict, TARGET_OVERHEAD_US)
    print()
    print(footer)


if __name__ == "__main__":
    main()
