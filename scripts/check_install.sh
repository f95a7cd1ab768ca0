#!/usr/bin/env bash
# Installs one build of the library into a scratch prefix and checks the
# installed tree the way a user meets it:
#   - it holds no internal (`internal/`) or test (`testing/`, `*_test.h`) header,
#     and no installed header opens an `internal`, `detail` or test namespace;
#   - every installed header compiles on its own with only the installed
#     include directory and the flags of `pkg-config --cflags kelm`;
#   - a shared library exports only the library's namespaces, none of their
#     internal helpers; a static library gives no symbol of an internal
#     namespace default visibility (it would be exported from any shared
#     object the archive is linked into);
#   - examples/consumer (its example program, and api_check.cc, which calls
#     every operation of the public interface) builds and runs through
#     find_package(kelm) and through `pkg-config --cflags --libs kelm`.
# Usage: scripts/check_install.sh BUILD_DIR PREFIX
# (BUILD_DIR already built; PREFIX is emptied first.)
set -euo pipefail
build=$(realpath "$1")
prefix=$(realpath -m "$2")
cd "$(dirname "$0")/.."

cxx=${CXX:-c++}
scripts/deps.sh pkg-config

[[ $prefix != / && -d $build ]] || { echo "usage: $0 BUILD_DIR PREFIX"; exit 2; }
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name kelm.pc -path '*/pkgconfig/*')
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir kelm)
if [[ -e $libdir/libkelm.so ]]; then kind=shared; else kind=static; fi
echo "--- ${kind} install in ${prefix}"

echo "--- no internal or test headers installed"
stray=$(cd "$prefix/include" && find . -path '*/internal/*' -o -path '*/testing/*' \
          -o -name '*_test*.h' -o -name 'test_*.h')
if [[ -n $stray ]]; then
  echo "installed headers that are not API:"; echo "$stray"; exit 1
fi
inner=$(cd "$prefix/include" &&
        grep -rnE '^\s*namespace\s+[A-Za-z0-9_:]*(internal|detail|_test|testing)\b' . || true)
if [[ -n $inner ]]; then
  echo "installed headers that open an internal or test namespace:"; echo "$inner"; exit 1
fi

echo "--- every installed header compiles on its own"
read -r -a cflags <<<"$(pkg-config --cflags kelm)"
compile_alone() {  # HEADER: a TU that includes only HEADER, with the installed flags
  local out
  if ! out=$(printf '#include "%s"\n' "$1" |
             "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror \
               "${cflags[@]}" -x c++ - 2>&1); then
    printf '%s does not compile on its own:\n%s\n' "$1" "$out"
    return 1
  fi
}
export -f compile_alone
export cxx cflags_text="${cflags[*]}"
headers=$(cd "$prefix/include" && find kelm -name '*.h' | sort)
[[ -n $headers ]] || { echo "no headers installed"; exit 1; }
# shellcheck disable=SC2016
xargs -P 2 -n 1 bash -c 'read -r -a cflags <<<"$cflags_text"; compile_alone "$1"' _ <<<"$headers"
echo "$(wc -l <<<"$headers") headers"

# Prints each symbol read on standard input (mangled) whose qualified name,
# without parameter lists or template arguments (which may name other
# libraries' types), lies outside the library's namespaces or passes through
# an `internal` or `detail` namespace.
not_api() {
  c++filt | awk '
    {
      name = $0
      while (gsub(/\([^()]*\)/, "", name)) {}
      while (gsub(/<[^<>]*>/, "", name)) {}
      sub(/^(typeinfo name|typeinfo|vtable) for /, "", name)
      sub(/( const| volatile| &&| &)+$/, "", name)
      sub(/^.* /, "", name)  # a template function is shown after its return type
      if (name !~ /^kelm_(compiler|package|exchange|runtime|report)::/ ||
          name ~ /(internal|detail)::/) print
    }'
}

if [[ $kind == static ]]; then
  echo "--- libkelm.a gives no internal symbol default visibility"
  # Defined global symbols of default visibility, those of a kelm namespace only.
  visible=$(readelf -sW "$libdir/libkelm.a" |
            awk '$5 == "GLOBAL" || $5 == "WEAK" { if ($6 == "DEFAULT" && $7 != "UND") print $8 }' |
            sort -u)
  bad=$(grep -E '^_ZN[KVRLO]*[0-9]+kelm_' <<<"$visible" | not_api || true)
  if [[ -n $bad ]]; then
    echo "libkelm.a gives symbols that are not API default visibility:"; echo "$bad"; exit 1
  fi
fi

if [[ $kind == shared ]]; then
  echo "--- libkelm.so exports only the library's namespaces"
  # The qualified name of each exported symbol, without parameter lists or
  # template arguments (which may name other libraries' types): it must lie in
  # a kelm namespace and pass through no `internal` or `detail` namespace.
  bad=$(nm -D --defined-only "$libdir/libkelm.so" | awk '{ print $3 }' | not_api)
  if [[ -n $bad ]]; then
    echo "libkelm.so exports symbols that are not API:"; echo "$bad"; exit 1
  fi
  echo "$(nm -D --defined-only "$libdir/libkelm.so" | wc -l) symbols," \
       "soname $(readelf -d "$libdir/libkelm.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')"
fi

echo "--- consumer through find_package(kelm)"
consumer=build/consumer-$kind
rm -rf "$consumer"
cmake -S examples/consumer -B "$consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$consumer" >/dev/null
"$consumer/app"
"$consumer/api_check"

# A static library leaves its private dependencies (libspng, SQLite, zlib) to the program,
# which pkg-config lists with --static.
static_flag=()
[[ $kind == static ]] && static_flag=(--static)
echo "--- consumer through pkg-config ${static_flag[*]:+${static_flag[*]} }--cflags --libs kelm"
read -r -a pkg_flags <<<"$(pkg-config "${static_flag[@]}" --cflags --libs kelm)"
"$cxx" -std=c++23 -O2 examples/consumer/main.cc "${pkg_flags[@]}" -o "$consumer/app-pkg-config"
"$cxx" -std=c++23 -O2 examples/consumer/api_check.cc "${pkg_flags[@]}" \
  -o "$consumer/api_check-pkg-config"
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$consumer/app-pkg-config"
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$consumer/api_check-pkg-config"

if [[ $kind == shared ]]; then
  for app in "$consumer/app" "$consumer/app-pkg-config" "$consumer/api_check" \
             "$consumer/api_check-pkg-config"; do
    readelf -d "$app" | grep -q 'NEEDED.*\[libkelm\.so\.' ||
      { echo "$app does not load libkelm.so"; exit 1; }
  done
fi

echo "--- kelm-report from the installed tree, and one round trip"
"$prefix/bin/kelm-report" --version
cat >"$consumer/round_trip.cc" <<'CC'
// Saves a small run into a profile file and opens it back.
#include <cstdio>
#include <sstream>

#include "kelm/report/profile_file.h"
#include "kelm/report/trace_json.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kelm_package::ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
  report.tiles.push_back({.physical_tile = 7, .samples = {}});
  report.tiles[0].samples.push_back(
      {.step = {.local_index = 0, .phase = 1, .epoch = 0, .operation = "add",
                .kind = kelm_package::ProfileStepKind::Compute, .kernel = "add_u32",
                .metadata = {{"role", "sum"}}},
       .start_cycle = 10, .end_cycle = 40});
  if (auto saved = kelm_report::save_profile(argv[1], report); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  auto opened = kelm_report::open_profile(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  std::ostringstream before;
  std::ostringstream after;
  if (!kelm_report::write_trace_json(report, before) ||
      !kelm_report::write_trace_json(opened->report(), after) || before.str() != after.str()) {
    std::fprintf(stderr, "the opened run differs from the saved one\n");
    return 1;
  }
  return 0;
}
CC
"$cxx" -std=c++23 -O2 "$consumer/round_trip.cc" "${pkg_flags[@]}" -o "$consumer/round_trip"
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$consumer/round_trip" \
  "$consumer/run.kelm"
"$prefix/bin/kelm-report" summary --json "$consumer/run.kelm" |
  grep -q '{"name":"add_u32","count":1,"total_ns":30,' ||
  { echo "kelm-report does not read the round trip's file back"; exit 1; }
