#!/usr/bin/env python3
"""A minimal timeline of a trace written by kelm_device_report, as SVG.

Draws the first few tracks (in their sort order) over a window of time the
way a trace viewer lays them out: one row per tile, one box per slice,
coloured by category and named where the box is wide enough. A trace with a
"critical path" track shows the tiles the path visits in the window first
(then the first others), and the path's own track last. Only for the
README's picture; open the trace itself in a trace viewer.

    python3 docs/trace_preview.py out/trace.json docs/trace-preview.svg
    rsvg-convert docs/trace-preview.svg -o docs/trace-preview.png
"""
import json
import sys
from xml.sax.saxutils import escape

TRACKS = 8
WINDOW_US = 12.0  # microseconds shown, from the first slice
WIDTH, LEFT, ROW, TOP = 900, 70, 26, 36
COLOURS = {"compute": "#4e79a7", "exchange": "#f28e2b",
           "synchronization": "#e15759", "idle": "#bab0ac"}
BETWEEN_SAMPLES = "#d9d9d9"  # the critical path's gaps


def main(trace_path, svg_path):
    with open(trace_path, encoding="utf-8") as f:
        trace = json.load(f)
    events = trace["traceEvents"]
    names = {e["tid"]: e["args"]["name"] for e in events
             if e["ph"] == "M" and e["name"] == "thread_name"}
    order = sorted({e["tid"]: e["args"]["sort_index"] for e in events
                    if e["ph"] == "M" and e["name"] == "thread_sort_index"}.items(),
                   key=lambda item: item[1])
    tids = [tid for tid, _ in order]
    path = [tid for tid in tids if names.get(tid) == "critical path"]
    tids = [tid for tid in tids if tid not in path]
    start = min(e["ts"] for e in events if e["ph"] == "X")
    if path:
        visited = {e["args"]["tile"] for e in events
                   if e["ph"] == "X" and e["tid"] == path[0] and e["ts"] - start <= WINDOW_US}
        tids = [t for t in tids if t in visited] + [t for t in tids if t not in visited]
    tids = tids[:TRACKS - len(path)] + path
    slices = [e for e in events if e["ph"] == "X" and e["tid"] in tids]
    scale = (WIDTH - LEFT - 10) / WINDOW_US
    height = TOP + ROW * len(tids) + 40
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{WIDTH}" '
           f'height="{height}" font-family="DejaVu Sans, sans-serif" font-size="10">',
           f'<rect width="{WIDTH}" height="{height}" fill="#ffffff"/>',
           f'<text x="{LEFT}" y="20" font-size="12" font-weight="bold">'
           f'{escape(trace_path)}: first {len(tids)} tracks, first {WINDOW_US:g} us</text>']
    for row, tid in enumerate(tids):
        y = TOP + row * ROW
        out.append(f'<text x="{LEFT - 6}" y="{y + 15}" text-anchor="end">'
                   f'{escape(names.get(tid, str(tid)))}</text>')
        for e in slices:
            if e["tid"] != tid or e["ts"] - start > WINDOW_US:
                continue
            x = LEFT + (e["ts"] - start) * scale
            w = max(e["dur"] * scale, 0.5)
            w = min(w, WIDTH - 10 - x)
            out.append(f'<rect x="{x:.1f}" y="{y}" width="{w:.1f}" height="{ROW - 4}" '
                       f'fill="{COLOURS.get(e["cat"], BETWEEN_SAMPLES)}" stroke="#ffffff" '
                       f'stroke-width="0.5"/>')
            if w > 60:
                name = e["name"]
                if tid in path:  # which tile the path is on
                    name = f'tile {e["args"]["tile"]}: {name}'
                label = name[: int(w / 6)]
                out.append(f'<text x="{x + 3:.1f}" y="{y + 15}" fill="#ffffff">'
                           f'{escape(label)}</text>')
    for i in range(int(WINDOW_US) + 1):
        x = LEFT + i * scale
        out.append(f'<text x="{x:.1f}" y="{height - 14}" text-anchor="middle" '
                   f'fill="#555555">{i} us</text>')
    x = LEFT
    legend = dict(COLOURS)
    if path:
        legend["between samples"] = BETWEEN_SAMPLES
        x -= 110
    for category, colour in legend.items():
        out.append(f'<rect x="{x + 260}" y="{height - 34}" width="10" height="10" '
                   f'fill="{colour}"/><text x="{x + 274}" y="{height - 25}">{category}</text>')
        x += 110
    out.append("</svg>")
    with open(svg_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
