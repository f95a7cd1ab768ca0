#!/usr/bin/env bash
# Builds the self-check program (release preset) and runs its named scenarios.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kelm_selfcheck
exec build/release/selfcheck/kelm_selfcheck
