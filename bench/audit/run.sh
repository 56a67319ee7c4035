#!/usr/bin/env bash
# Forced audit records per second from many threads, with the audit file on
# the disk of the checkout and on a RAM disk (/dev/shm).
#   bench/audit/run.sh [THREADS] [SECONDS]
# KELVANE_BUILD: a build directory holding libkelvane_core.a (default build-bench,
# else build); build it with -DCMAKE_BUILD_TYPE=Release for figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-32}
seconds=${2:-3}
build=${KELVANE_BUILD:-}
if [ -z "$build" ]; then
  if [ -f "$top/build-bench/libkelvane_core.a" ]; then build=$top/build-bench; else build=$top/build; fi
fi
lib=$build/libkelvane_core.a
[ -f "$lib" ] || { echo "no $lib: build the server first" >&2; exit 1; }

work=$(mktemp -d)
disk=$(mktemp -d "$top/.audit-bench-XXXXXX")
shm=$(mktemp -d /dev/shm/kelvane-audit-bench-XXXXXX)
trap 'rm -rf "$work" "$disk" "$shm"' EXIT

# shellcheck disable=SC2046
g++ -O2 -std=c++20 -pthread -I"$top/src" $(regina-config --cflags) \
  "$top/bench/audit/audit_bench.cc" "$lib" $(regina-config --libs) -o "$work/audit_bench"

for dir in "$disk" "$shm"; do
  printf '%-6s %-44s ' "$(df -T "$dir" | awk 'NR==2 {print $2}')" "$dir"
  "$work/audit_bench" "$dir" "$threads" "$seconds" | head -1
done
