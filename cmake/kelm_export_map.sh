#!/bin/sh
# Writes the linker version script of libkelm.so: cmake/kelm.map.in with the
# internal helpers of the library's namespaces listed by their mangled names.
# Usage: kelm_export_map.sh NM TEMPLATE OUTPUT OBJECT...
set -eu
nm=$1
template=$2
output=$3
shift 3

# Defined global symbols, each as "mangled<TAB>demangled".
"$nm" -p -P --defined-only "$@" |
  awk 'NF >= 2 && $2 ~ /^([A-Z]|u)$/ { print $1 }' | sort -u >"$output.mangled"
c++filt <"$output.mangled" >"$output.demangled"

# A symbol is internal when the qualified name that starts with a kelm
# namespace (after dropping template arguments and parameter lists, where
# other libraries' internal types may appear) passes through an `internal` or
# `detail` namespace, e.g. kelm_runtime::placement_detail::sort_and_merge.
paste "$output.mangled" "$output.demangled" | awk -F '\t' '
  {
    name = $2
    while (gsub(/\([^()]*\)/, "", name)) {}
    while (gsub(/<[^<>]*>/, "", name)) {}
    n = split(name, tokens, " ")
    for (i = 1; i <= n; i++) {
      if (tokens[i] ~ /^kelm_[A-Za-z0-9_]*::/) {
        if (tokens[i] ~ /(internal|detail)::/) print "    " $1 ";"
        break
      }
    }
  }' >"$output.internal"

awk -v list="$output.internal" '
  /@KELM_INTERNAL_SYMBOLS@/ { while ((getline line <list) > 0) print line; next }
  { print }' "$template" >"$output.tmp"
rm -f "$output.mangled" "$output.demangled" "$output.internal"
# Leave the file alone when nothing changed, so the link does not rerun.
if cmp -s "$output.tmp" "$output" 2>/dev/null; then rm -f "$output.tmp"; else mv "$output.tmp" "$output"; fi
