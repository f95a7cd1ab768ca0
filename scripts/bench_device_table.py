#!/usr/bin/env python3
"""Prints the device benchmarks of one run as ratios to the deep copy.

Reads the JSON of kelm_device_bench (--benchmark_out_format=json). For every
BM_Device* family and layer count: the median over repetitions of the
family's time divided by BM_DeviceDeepCopy's time at the same layer count,
pairing repetition i with repetition i, and the smallest and largest of those
ratios; then the family's growth from the fewest to the most layers (ratio of
median times). CPU time is used unless --real is given: the machine is shared,
and CPU time is what a run costs whoever else is running.

Usage: bench_device_table.py RESULTS.json [--real]
"""
import json
import statistics
import sys

UNIT = "BM_DeviceDeepCopy"
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def main(argv):
    paths = [a for a in argv[1:] if not a.startswith("--")]
    if len(paths) != 1:
        sys.exit(__doc__)
    key = "real_time" if "--real" in argv else "cpu_time"
    with open(paths[0]) as f:
        data = json.load(f)

    # times[(family, layers)][repetition] = milliseconds
    times = {}
    errors = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        family, _, arg = name.partition("/")
        if not family.startswith("BM_Device") or not arg.isdigit():
            continue
        cell = (family, int(arg))
        if b.get("error_occurred"):
            errors[cell] = b.get("error_message", "error")
            continue
        reps = times.setdefault(cell, {})
        reps[b.get("repetition_index", len(reps))] = b[key] * TO_MS[b.get("time_unit", "ns")]

    families = []
    for family, _ in list(times) + list(errors):
        if family not in families:
            families.append(family)
    layer_counts = sorted({layers for _, layers in list(times) + list(errors)})
    if not layer_counts:
        sys.exit("no BM_Device* results in " + paths[0])

    def paired_ratios(family, layers):
        unit = times.get((UNIT, layers), {})
        mine = times.get((family, layers), {})
        return [mine[i] / unit[i] for i in sorted(mine) if i in unit and unit[i] > 0]

    def median_ms(family, layers):
        reps = times.get((family, layers))
        return statistics.median(reps.values()) if reps else None

    def growth(family):
        low, high = median_ms(family, layer_counts[0]), median_ms(family, layer_counts[-1])
        return f"{high / low:.1f}x" if low and high else "-"

    span = f"{layer_counts[0]} to {layer_counts[-1]}"
    print(f"Ratio to {UNIT} of the same layer count ({key}), median [min-max] over "
          f"repetitions; growth of the median time from {span} layers.\n")
    header = ["family"] + [f"{n} layers" for n in layer_counts] + [f"growth {span}"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for family in families:
        row = [f"`{family}`"]
        for layers in layer_counts:
            if (family, layers) in errors:
                row.append("error: " + errors[(family, layers)])
                continue
            if family == UNIT:
                ms = median_ms(family, layers)
                row.append(f"{ms:.0f} ms" if ms is not None else "-")
                continue
            ratios = paired_ratios(family, layers)
            if not ratios:
                row.append("-")
                continue
            row.append(f"{statistics.median(ratios):.3g}x "
                       f"[{min(ratios):.3g}-{max(ratios):.3g}]")
        row.append(growth(family))
        print("| " + " | ".join(row) + " |")

    print(f"\nMedian {key} in ms:\n")
    print("| " + " | ".join(["family"] + [str(n) for n in layer_counts]) + " |")
    print("|" + "---|" * (len(layer_counts) + 1))
    for family in families:
        cells = []
        for layers in layer_counts:
            ms = median_ms(family, layers)
            cells.append(f"{ms:.3g}" if ms is not None else "-")
        print("| " + " | ".join([f"`{family}`"] + cells) + " |")


if __name__ == "__main__":
    main(sys.argv)
