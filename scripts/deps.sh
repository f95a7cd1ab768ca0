#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Usage: scripts/deps.sh [extra-package...]
set -euo pipefail

# libprotobuf-dev and protobuf-compiler serve the tests and the report fuzz
# harness only (reading protobuf traces back); the library does not use them.
# libspng-dev encodes the report component's heat map (a dependency of the
# installed library, static or shared).
packages=(cmake ninja-build g++ libabsl-dev libfmt-dev libspng-dev libgtest-dev libgmock-dev
  libbenchmark-dev nlohmann-json3-dev libxml2-dev libprotobuf-dev protobuf-compiler libsqlite3-dev libcli11-dev sqlite3 zlib1g-dev "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
