#!/usr/bin/env python3
"""Prints device benchmark results as ratios to the deep copy.

Reads one or more JSON files of kelm_device_bench (--benchmark_out_format=json).
A family is only ever compared with the BM_DeviceDeepCopy of its own file,
that is of its own process: a process's heap remembers what ran before, and
the same call can take half as long again after other families have
fragmented it. For every BM_Device* family and layer count: the median over
repetitions of the family's time divided by the deep copy's time at the same
layer count, pairing repetition i with repetition i, and the smallest and
largest of those ratios; then the family's growth from the fewest to the most
layers (ratio of median times). A family found in several files pools its
ratios. CPU time is used unless --real is given: the machine is shared, and
CPU time is what a run costs whoever else is running.

Usage: bench_device_table.py RESULTS.json... [--real]
"""
import json
import statistics
import sys

UNIT = "BM_DeviceDeepCopy"
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def read_times(path, key):
    """{(family, layers): {repetition: ms}} and {(family, layers): error} of one file."""
    with open(path) as f:
        data = json.load(f)
    times, errors = {}, {}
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
    return times, errors


def main(argv):
    paths = [a for a in argv[1:] if not a.startswith("--")]
    if not paths:
        sys.exit(__doc__)
    key = "real_time" if "--real" in argv else "cpu_time"

    ratios = {}  # (family, layers) -> [ratio to the deep copy of the same file]
    medians = {}  # (family, layers) -> [median ms, one per file]
    errors = {}
    families = []
    for path in paths:
        times, file_errors = read_times(path, key)
        errors.update(file_errors)
        for (family, layers), reps in times.items():
            if family not in families:
                families.append(family)
            medians.setdefault((family, layers), []).append(statistics.median(reps.values()))
            unit = times.get((UNIT, layers), {})
            if family != UNIT:
                ratios.setdefault((family, layers), []).extend(
                    reps[i] / unit[i] for i in sorted(reps) if i in unit and unit[i] > 0)
        for family, _ in file_errors:
            if family not in families:
                families.append(family)
    if UNIT in families:
        families.remove(UNIT)
        families.insert(0, UNIT)
    layer_counts = sorted({layers for _, layers in list(medians) + list(errors)})
    if not layer_counts:
        sys.exit("no BM_Device* results in " + ", ".join(paths))

    def median_ms(family, layers):
        values = medians.get((family, layers))
        return statistics.median(values) if values else None

    def growth(family):
        low, high = median_ms(family, layer_counts[0]), median_ms(family, layer_counts[-1])
        return f"{high / low:.1f}x" if low and high else "-"

    span = f"{layer_counts[0]} to {layer_counts[-1]}"
    print(f"Ratio to {UNIT} of the same layer count and process ({key}), median "
          f"[min-max] over repetitions; growth of the median time from {span} layers.\n")
    header = ["family"] + [f"{n} layers" for n in layer_counts] + [f"growth {span}"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for family in families:
        row = [f"`{family}`"]
        for layers in layer_counts:
            if (family, layers) in errors:
                row.append("error: " + errors[(family, layers)])
            elif family == UNIT:
                ms = median_ms(family, layers)
                row.append(f"{ms:.0f} ms" if ms is not None else "-")
            elif ratios.get((family, layers)):
                cell = ratios[(family, layers)]
                row.append(f"{statistics.median(cell):.3g}x "
                           f"[{min(cell):.3g}-{max(cell):.3g}]")
            else:
                row.append("-")
        row.append(growth(family))
        print("| " + " | ".join(row) + " |")

    print(f"\nMedian {key} in ms (a family in several files: the median of their medians):\n")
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
