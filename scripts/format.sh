#!/usr/bin/env bash
# Formats every C++ file of the tree with clang-format 19 and .clang-format.
# Usage: scripts/format.sh           rewrites the files in place
#        scripts/format.sh --check   changes nothing; fails, listing the
#                                    differences, when a file is not formatted
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-format-19

mapfile -t files < <(git ls-files -- '*.h' '*.cc')
if [[ "${1:-}" == "--check" ]]; then
  clang-format-19 --dry-run --Werror "${files[@]}"
else
  clang-format-19 -i "${files[@]}"
fi
