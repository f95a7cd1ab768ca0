#!/usr/bin/env bash
# Builds the example program (release preset) and runs the device-scale
# workload through every component, writing a trace and memory maps to out/:
#   out/trace.json          open in a trace viewer (https://ui.perfetto.dev)
#   out/memory-device.svg   open in a browser
#   out/memory-tile-0.svg   open in a browser
# Usage: scripts/report.sh [layers] (default 12)
set -euo pipefail
cd "$(dirname "$0")/.."

layers="${1:-12}"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kelm_device_report
exec build/release/examples/device_report/kelm_device_report --layers "$layers" --out out
