#!/usr/bin/env bash
# Builds and runs the whole test suite under each named preset (default: release).
# Usage: scripts/test.sh [release|debug|asan|clang]...
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(release)

extra=()
for preset in "${presets[@]}"; do
  [[ $preset == clang ]] && extra+=(clang-19 libclang-rt-19-dev)
done
scripts/deps.sh "${extra[@]}"

for preset in "${presets[@]}"; do
  echo "=== preset ${preset} ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
