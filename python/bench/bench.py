#!/usr/bin/env python3
"""Messages per second of a round trip (encode, then decode at the other end) through
zunq and through the C++ API, measured in one run, and the package's cost per message
on top of the C++ API's.

    bench.py --reference build/python/zunq_python_bench_reference [--seconds S] [--markdown]

The reference program runs the same loops in C++: one Codec, a sender's and a
receiver's key block, the packet copied before it is decoded (as the package copies
the caller's bytes); and the path of zunq.aio, a client's Connection.send fed into the
server's FrameReader and taken out by its Connection.receive. Each case runs about S seconds a side (default 1) in five rounds
that take turns between the two, so that both see the same machine; the best round
of each counts. Nothing here is asserted: the figures are for reading.
"""
import argparse
import subprocess
import sys
import time

import zunq

# (name, ModeWord, text bytes, through Connection and FrameReader)
CASES = [
    ("64 B, cipher kind 1", 1001, 64, False),
    ("4 KiB, cipher kind 2", 1002, 4096, False),
    ("64 B, cipher kind 1, Connection", 1001, 64, True),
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


def connection_round_trips(mode, size, count):
    """A client's Connection.send into the server's FrameReader, the server's receive."""
    codec = zunq.Codec()
    client, server = zunq.Connection.client(mode, bytes(key())), zunq.Connection.server(mode, bytes(key()))
    to_server, to_client = zunq.FrameReader(), zunq.FrameReader()
    to_server.feed(client.send_request(codec, zunq.ConnectRequest()))
    server.receive(codec, to_server)
    to_client.feed(server.send_reply(codec, zunq.ConnectReply()))
    client.receive(codec, to_client)
    text = text_of(size)
    send, feed, receive = client.send, to_server.feed, server.receive
    start = time.perf_counter()
    for _ in range(count):
        feed(send(codec, text))
        receive(codec, to_server)
    took = time.perf_counter() - start
    to_server.feed(client.send(codec, text))
    if server.receive(codec, to_server).text != text:
        sys.exit("connection round trip under %d failed" % mode)
    return took


def reference_round_trips(program, mode, size, count, connection):
    command = [program, str(mode), str(size), str(count)] + (["connection"] if connection else [])
    result = subprocess.run(command, capture_output=True, text=True, check=True)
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
    for name, mode, size, connection in CASES:
        ours = connection_round_trips if connection else python_round_trips
        python, native = rates(lambda n: ours(mode, size, n),
                               lambda n: reference_round_trips(args.reference, mode, size, n, connection), args.seconds)
        overhead = 1e6 / python - 1e6 / native
        print("| %s (ModeWord %d) | %.0f /s | %.0f /s | %.2f | %.2f | %+.2f µs |" %
              (name, mode, python, native, 1e6 / python, 1e6 / native, overhead))
        if size == 64 and not connection:
            verdict = "within" if overhead <= TARGET_OVERHEAD_US else "ABOVE"
            footer = "64-byte overhead %.2f µs: %s the %.1f µs target" % (overhead, verdict, TARGET_OVERHEAD_US)
    print()
    print(footer)


if __name__ == "__main__":
    main()
