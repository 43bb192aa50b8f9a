#!/usr/bin/env python3
"""Reads the suite's JSON output, prints Vantle's ratios to its floor, memcpy,
stdio and SQLite case by case with the targets (beside each memcpy target,
the floor's own ratio to memcpy where the run has the floor), and draws the
ratios as an SVG chart.

Cases are named <case>/<system>/<objectSize>[/<depth>]; a ratio is Vantle's
time over the other system's for the same name with the system swapped.
Standard library only."""

import argparse
import json
import math
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SYSTEMS = ("vantle", "floor", "memcpy", "stdio", "sqlite")
CASE_ORDER = ("seq_write", "overwrite", "seq_read", "rand_read", "queue", "open_close")
# Vantle's time over memcpy's for 4 KiB and 64 KiB objects, at most.
MEMCPY_LIMITS = {"seq_read": 1.1, "overwrite": 1.2, "seq_write": 1.6}
FLOOR_LIMIT = 1.3  # 16-byte calls over the floor of the service calls they make
SMALL_STDIO_LIMIT = 2.0


def load(path):
    """{run name: entry} of the medians, or of the single runs when the run
    had no repetitions."""
    with open(path) as f:
        data = json.load(f)
    medians, singles = {}, {}
    for entry in data["benchmarks"]:
        if entry.get("error_occurred"):
            continue
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = entry
        else:
            singles.setdefault(name, entry)
    return data.get("context", {}), (medians or singles)


def strip_paths(path):
    """Rewrites the JSON output without the path the suite ran from, which
    names the machine it ran on."""
    with open(path) as f:
        data = json.load(f)
    context = data.get("context", {})
    if "executable" in context:
        context["executable"] = "bench/" + context["executable"].rsplit("/", 1)[-1]
    with open(path, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")


def time_ns(entry):
    return entry["real_time"] * UNIT_NS[entry.get("time_unit", "ns")]


def key_of(name):
    parts = name.split("/")
    return parts[0], parts[1], tuple(int(p) for p in parts[2:])


def human_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def rows_of(entries):
    """One row per Vantle case: its times, the other systems' and the ratios."""
    by_key = {}
    for name, entry in entries.items():
        case, system, rest = key_of(name)
        by_key.setdefault((case, rest), {})[system] = entry
    rows = []
    for (case, rest), systems in by_key.items():
        if "vantle" not in systems:
            continue
        row = {"case": case, "args": rest, "times": {}, "ratios": {}}
        for system in SYSTEMS:
            if system in systems:
                row["times"][system] = time_ns(systems[system])
        vantle = row["times"]["vantle"]
        for system, t in row["times"].items():
            if system != "vantle" and t > 0:
                row["ratios"][system] = vantle / t
        counters = systems["vantle"]
        row["calls"] = counters.get("host_calls_per_op")
        row["per_block"] = counters.get("ns_per_block")
        row["bps"] = counters.get("bytes_per_second")
        rows.append(row)
    rows.sort(key=lambda r: (CASE_ORDER.index(r["case"]) if r["case"] in CASE_ORDER else 99,
                             r["args"]))
    return rows


def memcpy_figures(row):
    """Vantle's ratio to memcpy and, where the run has the floor, the floor's
    own: what the prescribed service calls cost alone, and what the module
    adds to them."""
    t, r = row["times"], row["ratios"]
    figures = f"{r['memcpy']:.2f}x"
    if "floor" in t and t["memcpy"] > 0:
        figures += (f" (the floor's calls alone {t['floor'] / t['memcpy']:.2f}x memcpy; "
                    f"Vantle {r['floor']:.2f}x the floor)")
    return figures


def verdicts(rows):
    """Each target: (description, met, figures), in the order of the rows."""
    out = []
    for row in rows:
        case, size = row["case"], row["args"][0]
        ratios = row["ratios"]
        if case in MEMCPY_LIMITS:
            name = f"{case}/{size}"
            limit = MEMCPY_LIMITS[case]
            if size >= 4096 and "memcpy" in ratios:
                out.append((f"{name}: within {limit:g}x memcpy", ratios["memcpy"] <= limit,
                            memcpy_figures(row)))
            if size < 256 and "floor" in ratios:
                out.append((f"{name}: within {FLOOR_LIMIT:g}x the floor",
                            ratios["floor"] <= FLOOR_LIMIT, f"{ratios['floor']:.2f}x"))
            if size >= 256 and "stdio" in ratios:
                out.append((f"{name}: faster than stdio", ratios["stdio"] < 1.0,
                            f"{ratios['stdio']:.2f}x"))
            if size < 256 and "stdio" in ratios:
                out.append((f"{name}: no slower than {SMALL_STDIO_LIMIT:g}x stdio",
                            ratios["stdio"] <= SMALL_STDIO_LIMIT, f"{ratios['stdio']:.2f}x"))
    queue = [r for r in rows if r["case"] == "queue"]
    if len(queue) >= 2:
        queue.sort(key=lambda r: r["args"][1] if len(r["args"]) > 1 else 0)
        first, last = queue[0], queue[-1]
        growth = last["times"]["vantle"] / first["times"]["vantle"]
        figures = f"{growth:.2f}x from depth {first['args'][1]} to {last['args'][1]}"
        limit = 1.25
        if "memcpy" in first["times"] and "memcpy" in last["times"]:
            memcpy_growth = last["times"]["memcpy"] / first["times"]["memcpy"]
            figures += f" (memcpy {memcpy_growth:.2f}x)"
            limit = max(limit, memcpy_growth)
        out.append(("queue: cost per byte flat as it grows", growth <= limit, figures))
    return out


def label(row):
    args = "/".join(str(a) for a in row["args"])
    return f"{row['case']}/{args}"


def table_lines(rows):
    head = ["case", "vantle", "floor", "memcpy", "stdio", "sqlite", "x floor", "x memcpy",
            "x stdio", "x sqlite", "calls/op", "vantle rate"]
    lines = [head]
    for row in rows:
        t, r = row["times"], row["ratios"]
        rate = ""
        if row["per_block"]:
            rate = f"{row['per_block']:.3g} ns/block"
        elif row["bps"]:
            rate = f"{row['bps'] / 1e9:.3g} GB/s"
        lines.append([
            label(row),
            *(human_time(t[s]) if s in t else "-" for s in SYSTEMS),
            *(f"{r[s]:.2f}" if s in r else "-" for s in SYSTEMS[1:]),
            f"{row['calls']:.4g}" if row["calls"] is not None else "-",
            rate,
        ])
    return lines


def print_markdown(rows, out=sys.stdout):
    lines = table_lines(rows)
    print("| " + " | ".join(lines[0]) + " |", file=out)
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(lines[0]))) + "|",
          file=out)
    for line in lines[1:]:
        print("| " + " | ".join(f"`{c}`" if i == 0 else c for i, c in enumerate(line)) + " |",
              file=out)
    print(file=out)
    for description, met, figures in verdicts(rows):
        print(f"- {'met' if met else '**missed**'}: {description}: {figures}", file=out)


def print_table(rows, context, out=sys.stdout):
    if context:
        print(f"{context.get('host_name', '')} {context.get('num_cpus', '?')} CPUs, "
              f"{context.get('date', '')}", file=out)
    lines = table_lines(rows)
    head = lines[0]
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    for n, line in enumerate(lines):
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(line, widths))), file=out)
        if n == 0:
            print("  ".join("-" * w for w in widths), file=out)
    print(file=out)
    for description, met, figures in verdicts(rows):
        print(f"  [{'met' if met else 'MISSED'}] {description}: {figures}", file=out)


def svg_chart(rows, title):
    """Horizontal bars on a log scale: Vantle's time over each other system's."""
    colours = {"floor": "#7a4fa3", "memcpy": "#3b6fb6", "stdio": "#e08a1e", "sqlite": "#5a9e4b"}
    shown = [s for s in colours if any(s in r["ratios"] for r in rows)]
    lo, hi = 0.1, 100.0
    for row in rows:
        for value in row["ratios"].values():
            lo, hi = min(lo, value), max(hi, value)
    lo = 10 ** math.floor(math.log10(lo))
    hi = 10 ** math.ceil(math.log10(hi))
    left, right, top, bar, gap = 190, 40, 60, 7, 8
    width = 860
    plot = width - left - right
    group = bar * len(shown) + gap
    height = top + group * len(rows) + 50

    def x(value):
        return left + plot * (math.log10(value) - math.log10(lo)) / (
            math.log10(hi) - math.log10(lo))

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="11">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="20" font-size="14" font-weight="bold">{title}</text>',
    ]
    for i, system in enumerate(shown):
        parts.append(f'<rect x="{left + i * 140}" y="30" width="12" height="12" '
                     f'fill="{colours[system]}"/>')
        parts.append(f'<text x="{left + i * 140 + 16}" y="40">vantle / {system}</text>')
    decade = lo
    while decade <= hi * 1.0001:
        for step in range(1, 10):
            value = decade * step
            if value > hi * 1.0001:
                break
            major = step == 1
            parts.append(f'<line x1="{x(value):.1f}" y1="{top - 4}" x2="{x(value):.1f}" '
                         f'y2="{height - 40}" stroke="{"#bbb" if major else "#eee"}"/>')
            if major:
                parts.append(f'<text x="{x(value):.1f}" y="{height - 26}" '
                             f'text-anchor="middle">{value:g}x</text>')
        decade *= 10
    for value, dash in ((1.0, ""), (1.3, "4,3"), (2.0, "2,3")):
        parts.append(f'<line x1="{x(value):.1f}" y1="{top - 4}" x2="{x(value):.1f}" '
                     f'y2="{height - 40}" stroke="#c22" stroke-dasharray="{dash}"/>')
        parts.append(f'<text x="{x(value) + 2:.1f}" y="{top - 8}" fill="#c22">{value:g}</text>')
    for n, row in enumerate(rows):
        y0 = top + n * group
        parts.append(f'<text x="{left - 6}" y="{y0 + group / 2 + 2:.1f}" '
                     f'text-anchor="end">{label(row)}</text>')
        for i, system in enumerate(shown):
            if system not in row["ratios"]:
                continue
            value = row["ratios"][system]
            # From parity: a bar to the left is faster, to the right slower.
            x0, x1 = sorted((x(1.0), x(value)))
            parts.append(f'<rect x="{x0:.1f}" y="{y0 + i * bar}" width="{max(x1 - x0, 1):.1f}" '
                         f'height="{bar - 1}" fill="{colours[system]}">'
                         f'<title>{label(row)}: {value:.2f}x {system}</title></rect>')
    parts.append(f'<text x="{left + plot / 2}" y="{height - 8}" text-anchor="middle">'
                 f'time of Vantle over time of the other system (log scale; left of 1 is '
                 f'faster)</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("json", help="the suite's --benchmark_out JSON")
    parser.add_argument("--svg", help="write the ratio chart here")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--strip-paths", action="store_true",
                        help="first rewrite the JSON without the path the suite ran from")
    args = parser.parse_args()
    if args.strip_paths:
        strip_paths(args.json)
    context, entries = load(args.json)
    rows = rows_of(entries)
    if not rows:
        print("no Vantle cases in " + args.json, file=sys.stderr)
        return 1
    if args.markdown:
        print_markdown(rows)
    else:
        print_table(rows, context)
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(svg_chart(rows, "Vantle against its floor, memcpy, stdio (/dev/shm) and "
                                    "SQLite blob I/O"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
