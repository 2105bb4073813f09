#!/usr/bin/env python3
"""Prints the figures of one zunq_bench JSON run as ratios to their anchors.

    scripts/bench-ratios.py build-bench/bench.json [--time cpu|real]

Every ratio divides two figures of the same run, so the comparison holds on a noisy
machine. With repetitions the medians are used. A row whose benchmarks are missing
from the run (filtered out, not built, or failed) is shown as absent, not as an error.
The thread scaling table (BM_Scaling) gives messages per second over wall time, the
median items_per_second of each thread count, whatever --time says.
"""
import argparse
import json
import statistics
import sys

# ---- Benchmark names. The anchors from other files are named here, in one place. ----
MEMCPY = "BM_Memcpy/{size}/aligned"             # memcpy, both areas page-aligned
MEMCPY_PACKET_PLACED = "BM_Memcpy/{size}/dst+18"  # destination 18 bytes ahead of the source
# OpenSSL: DES_set_key_unchecked + DES_ecb_encrypt over `size` bytes (one key), and the
# same with three keys set, the blocks taken in turn by keys 0, 1, 2 (cipher kind 3).
OPENSSL_DES = "BM_OpenSslDes/SetKeyEcb/{size}"
OPENSSL_DES_THREE_KEYS = "BM_OpenSslDes/ThreeKeysEcb/{size}"
# LZO: the library called directly, and the compression adapter on the same input.
# (bench/lzo_bench.cpp: 8 KiB inputs; argument 0 is one phrase repeated, 1 words in
# random order, 2 random bytes.)
LZO_RAW_COMPRESS = "BM_RawCompress/{input}"
LZO_RAW_DECOMPRESS = "BM_RawDecompress/{input}"
LZO_ADAPTER_COMPRESS = "BM_AdapterCompress/{input}"
LZO_ADAPTER_DECOMPRESS = "BM_AdapterDecompress/{input}"
LZO_INPUTS = ((0, "repeated phrase"), (1, "text"), (2, "random bytes"))
LZO_WORDS = 1
# This project's packet benchmarks (bench/exports_bench.cpp) and crc16 (crc16_bench.cpp).
ENCODE = "BM_Encode/{mode}/{size}/{content}"
DECODE = "BM_Decode/{mode}/{size}/{content}"
ROUND_TRIP = "BM_RoundTrip/{mode}/{size}/{content}"
CRC16 = "BM_Crc16/{impl}/{size}"
CODEC_BATCH = "BM_CodecBatch/{mode}/{links}/{batched}"
# Thread scaling (bench/codec_scaling_bench.cpp): one message encoded and decoded per
# iteration, every thread on a link of its own, wall time.
SCALING = "BM_Scaling/{api}/{mode}/{size}/real_time/threads:{threads}"
SCALING_MESSAGES = ((1001, 64, "kind 1, 64 B"), (1002, 4096, "kind 2, 4 KiB"))
SCALING_APIS = (("codec", "zunq::Codec"), ("exports", "ZUNQ_Encode/ZUNQ_Decode"))
SCALING_TARGET_THREADS = 8
SCALING_TARGET = 6.0  # messages/s at 8 threads over 1 thread, through zunq::Codec

KIB8 = 8192
KIND1_64B_BODY = 80  # 2 checksum + 8 key + 64 payload bytes, padded to whole blocks


def at_most(limit):
    return ("at most", limit)


def faster_by(factor):
    return ("faster by", factor)


# label, figure terms, anchor terms, target. A term is (name, factor); the figure is
# sum(factor * time). "at most" compares figure / anchor, "faster by" anchor / figure.
ROWS = [
    ("kind 0, 8 KiB, encode + decode vs memcpy",
     [(ROUND_TRIP.format(mode=1000, size=KIB8, content="random"), 1)],
     [(MEMCPY.format(size=KIB8), 1)], at_most(3)),
    ("kind 1, 64 B message, encode + decode vs 2x OpenSSL key + ECB of its 80-byte body",
     [(ROUND_TRIP.format(mode=1001, size=64, content="random"), 1)],
     [(OPENSSL_DES.format(size=KIND1_64B_BODY), 2)], at_most(0.5)),
]
# Batches of many links (bench/codec_batch_bench.cpp): one message per link each way, the
# figure per message.
for _mode, _what in ((1001, "kind 1"), (1002, "kind 2")):
    ROWS.append((f"{_what}, 64 B messages of 64 links, EncodeBatch + DecodeBatch per message"
                 f" vs 2x OpenSSL key + ECB of an 80-byte body",
                 [(CODEC_BATCH.format(mode=_mode, links=64, batched=1), 1 / 64)],
                 [(OPENSSL_DES.format(size=KIND1_64B_BODY), 2)], at_most(0.35)))
    ROWS.append((f"{_what}, 64 B messages of 64 links, batched vs Encode + Decode one by one",
                 [(CODEC_BATCH.format(mode=_mode, links=64, batched=1), 1)],
                 [(CODEC_BATCH.format(mode=_mode, links=64, batched=0), 1)], None))
for _kind, _anchor in ((1, OPENSSL_DES), (2, OPENSSL_DES), (3, OPENSSL_DES_THREE_KEYS)):
    for _what, _name in (("encode", ENCODE), ("decode", DECODE)):
        ROWS.append((f"kind {_kind}, 8 KiB body, {_what} vs OpenSSL on the same bytes",
                     [(_name.format(mode=1000 + _kind, size=KIB8, content="random"), 1)],
                     [(_anchor.format(size=KIB8), 1)], faster_by(10)))
for _input, _what in LZO_INPUTS:
    ROWS += [
        (f"compression adapter, compress 8 KiB {_what} vs raw lzo1x_1_compress",
         [(LZO_ADAPTER_COMPRESS.format(input=_input), 1)],
         [(LZO_RAW_COMPRESS.format(input=_input), 1)], at_most(1.05)),
        (f"compression adapter, expand 8 KiB {_what} vs raw lzo1x_decompress_safe",
         [(LZO_ADAPTER_DECOMPRESS.format(input=_input), 1)],
         [(LZO_RAW_DECOMPRESS.format(input=_input), 1)], at_most(1.05)),
    ]
ROWS += [
    ("kind 0 + compression, 8 KiB text, encode vs raw lzo1x_1_compress",
     [(ENCODE.format(mode=1256, size=KIB8, content="text"), 1)],
     [(LZO_RAW_COMPRESS.format(input=LZO_WORDS), 1)], None),
    ("kind 0 + compression, 8 KiB text, decode vs raw lzo1x_decompress_safe",
     [(DECODE.format(mode=1256, size=KIB8, content="text"), 1)],
     [(LZO_RAW_DECOMPRESS.format(input=LZO_WORDS), 1)], None),
    ("kind 0, 8 KiB, encode vs memcpy",
     [(ENCODE.format(mode=1000, size=KIB8, content="random"), 1)], [(MEMCPY.format(size=KIB8), 1)], None),
    ("DesSetKey vs OpenSSL DES_set_key_unchecked",
     [("BM_DesSetKey", 1)], [("BM_OpenSslDes/SetKey", 1)], None),
    ("crc16, 8 KiB vs memcpy",
     [(CRC16.format(impl="crc16", size=KIB8), 1)], [(MEMCPY.format(size=KIB8), 1)], None),
    ("crc16, 8 KiB vs the bitwise rule",
     [(CRC16.format(impl="crc16", size=KIB8), 1)], [(CRC16.format(impl="bitwise", size=KIB8), 1)], faster_by(1)),
    ("memcpy 8 KiB, destination 18 bytes ahead of the source (mod 4 KiB) vs aligned",
     [(MEMCPY_PACKET_PLACED.format(size=KIB8), 1)], [(MEMCPY.format(size=KIB8), 1)], None),
]

MODES = [1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259]
SIZES = [16, 64, 1024, KIB8]
CONTENTS = ["text", "random"]
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_figures(path, time_field):
    """Maps benchmark name to (median time in ns, None) or (None, error message)."""
    with open(path, encoding="utf-8") as f:
        entries = json.load(f).get("benchmarks", [])
    medians, samples, errors = {}, {}, {}
    for e in entries:
        name = e.get("run_name", e["name"])
        if e.get("error_occurred"):
            errors[name] = e.get("error_message", "failed")
            continue
        ns = e[time_field] * UNIT_NS[e.get("time_unit", "ns")]
        if e.get("run_type") == "aggregate":
            if e.get("aggregate_name") == "median":
                medians[name] = ns
        else:
            samples.setdefault(name, []).append(ns)
    figures = {name: (statistics.median(v), None) for name, v in samples.items()}
    figures.update({name: (ns, None) for name, ns in medians.items()})
    for name, message in errors.items():
        figures.setdefault(name, (None, message))
    return figures


def load_rates(path):
    """Maps benchmark name to its median items_per_second (messages/s) and to its median
    CPU time per item in ns (all threads together); also the run's processor count and
    load average as the run began."""
    with open(path, encoding="utf-8") as f:
        run = json.load(f)
    medians, samples = {}, {}
    for e in run.get("benchmarks", []):
        if e.get("error_occurred") or "items_per_second" not in e:
            continue
        name = e.get("run_name", e["name"])
        figure = (e["items_per_second"], e["cpu_time"] * UNIT_NS[e.get("time_unit", "ns")])
        if e.get("run_type") == "aggregate":
            if e.get("aggregate_name") == "median":
                medians[name] = figure
        else:
            samples.setdefault(name, []).append(figure)
    figures = {name: tuple(statistics.median(f[i] for f in v) for i in (0, 1)) for name, v in samples.items()}
    figures.update(medians)
    context = run.get("context", {})
    rates = {name: f[0] for name, f in figures.items()}
    cpu = {name: f[1] for name, f in figures.items()}
    return rates, cpu, context.get("num_cpus"), context.get("load_avg")


def format_rate(rate):
    return "-" if rate is None else f"{rate / 1e3:,.0f}k"


def scaling_rate(rates, api, mode, size, threads):
    return rates.get(SCALING.format(api=api, mode=mode, size=size, threads=threads))


def scaling_table(values, show, ratio_label):
    """Threads against one figure for each message and API; empty without the case."""
    counts = sorted({int(n.rsplit(":", 1)[1]) for n in values if n.startswith("BM_Scaling/")})
    if not counts:
        return []
    lines = ["| message | API | " + " | ".join(f"{n} thr" for n in counts) + f" | {ratio_label} |",
             "|---|---|" + "---:|" * (len(counts) + 1)]
    for mode, size, what in SCALING_MESSAGES:
        for api, api_name in SCALING_APIS:
            cells = [show(scaling_rate(values, api, mode, size, n)) for n in counts]
            one = scaling_rate(values, api, mode, size, 1)
            many = scaling_rate(values, api, mode, size, SCALING_TARGET_THREADS)
            ratio = f"{many / one:.2f}x" if one and many else "-"
            lines.append(f"| {what} ({mode}) | {api_name} | " + " | ".join(cells) + f" | {ratio} |")
    return lines


def scaling_targets(rates, cpu):
    """Codec at 8 threads over 1 thread, and Codec over the exports at 1 thread; then,
    without a verdict, what 8 free processors would give at this run's CPU time per
    message (8 x CPU time at 1 thread / CPU time at 8 threads)."""
    n = SCALING_TARGET_THREADS
    lines = ["| what | ratio | target | |", "|---|---:|---|---|"]
    for mode, size, what in SCALING_MESSAGES:
        cpu_one = scaling_rate(cpu, "codec", mode, size, 1)
        cpu_many = scaling_rate(cpu, "codec", mode, size, n)
        rows = [
            (f"{what}: zunq::Codec, {n} threads / 1 thread (messages/s)",
             scaling_rate(rates, "codec", mode, size, n),
             scaling_rate(rates, "codec", mode, size, 1), SCALING_TARGET),
            (f"{what}: zunq::Codec / exports at 1 thread (messages/s)",
             scaling_rate(rates, "codec", mode, size, 1),
             scaling_rate(rates, "exports", mode, size, 1), 1.0),
            (f"{what}: zunq::Codec, {n} threads on {n} free processors, from CPU time per message",
             n * cpu_one if cpu_one else None, cpu_many, None),
        ]
        for label, figure, anchor, target in rows:
            shown = "-" if target is None else f">= {target}x"
            if figure is None or anchor is None:
                lines.append(f"| {label} | absent | {shown} | |")
                continue
            ratio = figure / anchor
            verdict = "" if target is None else ("met" if ratio >= target else "**missed**")
            lines.append(f"| {label} | {ratio:.2f}x | {shown} | {verdict} |")
    return lines


def combine(terms, figures):
    """The weighted sum of the terms' times, or (None, why) when one is not there."""
    total = 0.0
    for name, factor in terms:
        ns, error = figures.get(name, (None, "not in this run"))
        if ns is None:
            return None, f"{name}: {error}"
        total += factor * ns
    return total, None


def describe(terms):
    return " + ".join(name if factor == 1 else f"{factor} x {name}" for name, factor in terms)


def format_ns(ns):
    return f"{ns:,.1f}" if ns < 100 else f"{ns:,.0f}"


def target_row(label, figure_terms, anchor_terms, target, figures):
    figure, why = combine(figure_terms, figures)
    anchor, why_anchor = combine(anchor_terms, figures)
    head = f"| {label} | {describe(figure_terms)} | {describe(anchor_terms)} "
    if figure is None or anchor is None:
        return head + f"| | | absent ({why or why_anchor}) | {format_target(target)} | |"
    if target and target[0] == "faster by":
        ratio, shown = anchor / figure, f"{anchor / figure:.2f}x faster"
        met = ratio >= target[1]
    else:
        ratio, shown = figure / anchor, f"{figure / anchor:.2f}x"
        met = target is None or ratio <= target[1]
    verdict = "" if target is None else ("met" if met else "**missed**")
    return head + f"| {format_ns(figure)} | {format_ns(anchor)} | {shown} | {format_target(target)} | {verdict} |"


def format_target(target):
    if target is None:
        return "-"
    return f"<= {target[1]}x" if target[0] == "at most" else f">= {target[1]}x faster"


def packet_table(figures):
    lines = ["| ModeWord | content | " + " | ".join(f"{s} B ns (x memcpy)" for s in SIZES) + " |",
             "|---|---|" + "---:|" * len(SIZES)]
    for mode in MODES:
        for content in CONTENTS:
            cells = []
            for size in SIZES:
                ns, _ = figures.get(ROUND_TRIP.format(mode=mode, size=size, content=content), (None, None))
                copy, _ = figures.get(MEMCPY.format(size=size), (None, None))
                if ns is None:
                    cells.append("-")
                else:
                    cells.append(format_ns(ns) + (f" ({ns / copy:.1f}x)" if copy else ""))
            lines.append(f"| {mode} | {content} | " + " | ".join(cells) + " |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", help="output of zunq_bench --benchmark_format=json")
    parser.add_argument("--time", choices=["real", "cpu"], default="real",
                        help="which time of each benchmark to compare (default: real)")
    args = parser.parse_args()
    figures = load_figures(args.json, f"{args.time}_time")
    if not figures:
        sys.exit(f"{args.json}: no benchmarks")

    # A run of the scaling case alone (bench.sh -s) leaves out the tables it has no part in.
    if any(not name.startswith("BM_Scaling/") for name in figures):
        print("## Targets\n")
        print("| what | figure | anchor | figure ns | anchor ns | ratio | target | |")
        print("|---|---|---|---:|---:|---:|---|---|")
        for row in ROWS:
            print(target_row(*row, figures))
        print("\n## Encode + decode (BM_RoundTrip) against memcpy of the payload size\n")
        print("\n".join(packet_table(figures)))
    rates, cpu, cpus, load = load_rates(args.json)
    ratio = f"{SCALING_TARGET_THREADS} thr / 1 thr"
    table = scaling_table(rates, format_rate, ratio)
    if table:
        print("\n## Thread scaling (BM_Scaling): messages per second, wall time\n")
        busy = f", load average {load[0]:.1f} as the run began" if load else ""
        print(f"{cpus} processors{busy}.\n")
        print("\n".join(table))
        print()
        print("\n".join(scaling_targets(rates, cpu)))
        # CPU time per message does not depend on how many processors are free: flat
        # across the thread counts means that the threads do not slow each other down.
        print("\n## Thread scaling: CPU time per message, ns (all threads together)\n")
        print("\n".join(scaling_table(cpu, lambda ns: "-" if ns is None else format_ns(ns), ratio)))


if __name__ == "__main__":
    main()
