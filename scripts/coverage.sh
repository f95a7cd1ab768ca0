#!/usr/bin/env bash
# Measures which lines and branches of the library the test suite runs, with
# clang 19's source-based coverage, in a build tree of its own (build/coverage).
#
# The whole ctest suite runs except the exhaustive float sweeps of f143
# (AllFloats/F143SweepTest: every float at four scales on every path, minutes
# under instrumentation, and no branch they reach that the sampled f143 tests
# miss). The table covers kelm/ without tests (*_test.cc) and test helpers
# (testing/), one row per file, lowest branch share first, the total last.
#
# Usage: scripts/coverage.sh [extra ctest arguments]
# Afterwards, one file's unrun lines and branches:
#   llvm-cov-19 show $(cat build/coverage/objects.txt) \
#     -instr-profile=build/coverage/coverage.profdata -show-branches=count \
#     kelm/report/phase_chart.cc
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh llvm-19 clang-19 libclang-rt-19-dev

build=build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" \
  -DKELM_BUILD_TESTS=ON -DKELM_BUILD_BENCHMARKS=OFF -DKELM_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

# Every test process writes its counts into a small pool of files per binary
# (%4m merges online), so thousands of test processes leave a few files.
profiles="$PWD/$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
echo "running the suite without the exhaustive f143 float sweeps (AllFloats/F143SweepTest)"
LLVM_PROFILE_FILE="$profiles/%4m.profraw" \
  ctest --test-dir "$build" -j"$(nproc)" --output-on-failure -E 'AllFloats/F143SweepTest' "$@"

llvm-profdata-19 merge -sparse "$profiles"/*.profraw -o "$build/coverage.profdata"

# The binaries ctest ran: the first word of each test's command.
ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
seen = []
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if command and command[0] not in seen:
        seen.append(command[0])
print(" ".join(seen[:1] + ["-object=" + c for c in seen[1:]]))
' >"$build/objects.txt"

# shellcheck disable=SC2046
llvm-cov-19 export -summary-only -instr-profile="$build/coverage.profdata" \
  $(cat "$build/objects.txt") >"$build/coverage.json"

python3 - "$build/coverage.json" "$PWD" <<'EOF'
import json, os, sys
data = json.load(open(sys.argv[1]))
root = sys.argv[2].rstrip("/") + "/"
rows = []
for entry in data["data"][0]["files"]:
    # ccache may record sources relative to the build tree (../../kelm/...).
    name = os.path.normpath(entry["filename"])
    if name.startswith(root):
        name = name[len(root):]
    while name.startswith("../"):
        name = name[3:]
    if not name.startswith("kelm/") or name.endswith("_test.cc") or "/testing/" in name:
        continue
    s = entry["summary"]
    rows.append((name, s["lines"]["covered"], s["lines"]["count"],
                 s["branches"]["covered"], s["branches"]["count"]))

def share(done, total):
    return 100.0 * done / total if total else 100.0

rows.sort(key=lambda r: (share(r[3], r[4]), share(r[1], r[2]), r[0]))
width = max(len(r[0]) for r in rows)
print(f"{'file':<{width}}  {'lines':>13} {'%':>7}  {'branches':>11} {'%':>7}")
for name, lc, lt, bc, bt in rows:
    print(f"{name:<{width}}  {lc:>6}/{lt:<6} {share(lc, lt):6.2f}%  {bc:>5}/{bt:<5} {share(bc, bt):6.2f}%")
lc = sum(r[1] for r in rows); lt = sum(r[2] for r in rows)
bc = sum(r[3] for r in rows); bt = sum(r[4] for r in rows)
print(f"{'total':<{width}}  {lc:>6}/{lt:<6} {share(lc, lt):6.2f}%  {bc:>5}/{bt:<5} {share(bc, bt):6.2f}%")
EOF
