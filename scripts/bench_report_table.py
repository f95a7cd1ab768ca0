#!/usr/bin/env python3
"""Prints report writer benchmarks as ratios to write_trace_json.

Reads one or more JSON files of kelm_report_bench (--benchmark_out_format=json).
Every benchmark is compared with BM_WriteTraceDiscarding of its own file (the
same process and report), pairing repetition i with repetition i: the median
of those ratios over all files, and the smallest and largest. CPU time is
used unless --real is given (the machine is shared; CPU time is what a run
costs whoever else is running).

Usage: bench_report_table.py RESULTS.json... [--real]
"""
import json
import statistics
import sys

UNIT = "BM_WriteTraceDiscarding"
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def read_times(path, key):
    """{benchmark: {repetition: ms}} of one file."""
    with open(path) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        reps = times.setdefault(b.get("run_name", b["name"]), {})
        reps[b.get("repetition_index", len(reps))] = b[key] * TO_MS[b.get("time_unit", "ns")]
    return times


def main(argv):
    paths = [a for a in argv[1:] if not a.startswith("--")]
    if not paths:
        sys.exit(__doc__)
    key = "real_time" if "--real" in argv else "cpu_time"
    ratios, times, names = {}, {}, []
    for path in paths:
        file_times = read_times(path, key)
        unit = file_times.get(UNIT)
        if unit is None:
            sys.exit(f"{path}: no {UNIT}")
        for name, reps in file_times.items():
            if name not in names:
                names.append(name)
            times.setdefault(name, []).extend(reps.values())
            for rep, ms in reps.items():
                if rep in unit:
                    ratios.setdefault(name, []).append(ms / unit[rep])
    print(f"| benchmark | {key} median (min-max) | ratio to {UNIT}: median (min-max) |")
    print("|---|---|---|")
    for name in sorted(names, key=lambda n: (n != UNIT, n)):
        t, r = times[name], ratios.get(name, [])
        ratio = (f"{statistics.median(r):.3f}x ({min(r):.3f}-{max(r):.3f})" if r else "-")
        print(f"| {name} | {statistics.median(t):.1f} ms ({min(t):.1f}-{max(t):.1f}) | {ratio} |")


if __name__ == "__main__":
    main(sys.argv)
