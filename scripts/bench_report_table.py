#!/usr/bin/env python3
"""Prints report writer benchmarks as ratios to write_trace_json.

Reads one or more JSON files of kelm_report_bench (--benchmark_out_format=json),
one per run. Every benchmark is compared with BM_WriteTraceDiscarding of its
own run (the same process and report): per run, the ratio of the two medians
over repetitions; the table gives the median of those ratios over the runs
and the smallest and largest, then the ratio of the fastest repetitions over
all runs (the least disturbed figure on a shared machine). CPU time is used
unless --real is given (CPU time is what a run costs whoever else is
running).

With --unit=NAME the benchmarks are compared with NAME instead (say
BM_WriteTraceCompact, for the writers over the compact report).

Usage: bench_report_table.py RESULTS.json... [--real] [--unit=NAME]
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
    global UNIT
    for a in argv[1:]:
        if a.startswith("--unit="):
            UNIT = a[len("--unit="):]
    ratios, times, names = {}, {}, []
    for path in paths:
        file_times = read_times(path, key)
        if UNIT not in file_times:
            sys.exit(f"{path}: no {UNIT}")
        unit = statistics.median(file_times[UNIT].values())
        for name, reps in file_times.items():
            if name not in names:
                names.append(name)
            times.setdefault(name, []).extend(reps.values())
            ratios.setdefault(name, []).append(statistics.median(reps.values()) / unit)
    print(f"| benchmark | {key}: median (min-max) | ratio to {UNIT}: median of runs "
          "(min-max) | fastest / fastest |")
    print("|---|---|---|---|")
    for name in sorted(names, key=lambda n: (n != UNIT, n)):
        t, r = times[name], ratios[name]
        print(f"| {name} | {statistics.median(t):.1f} ms ({min(t):.1f}-{max(t):.1f}) | "
              f"{statistics.median(r):.3f}x ({min(r):.3f}-{max(r):.3f}) | "
              f"{min(t) / min(times[UNIT]):.3f}x |")


if __name__ == "__main__":
    main(sys.argv)
