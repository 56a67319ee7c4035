#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each one for a bounded time. Usage: scripts/run-fuzzers.sh [seconds]
# (default 60 per target). Corpora are kept in build-fuzz/corpus/<target>/ and
# grow from run to run, starting from fuzz/seeds/<target>/ where there is one;
# crash inputs go to build-fuzz/crashes/<target>/.
# Exits non-zero when any target crashes, leaks, or trips a sanitizer.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds per fuzzer, default 60]" >&2
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j4 >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for exe in "$build"/fuzz/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  # A target's seeds (fuzz/seeds/<target>/) start its corpus.
  if [ -d "$root/fuzz/seeds/$name" ]; then cp -n "$root/fuzz/seeds/$name"/* "$corpus"/; fi
  printf '%-22s %ss ... ' "$name" "$seconds"
  # -max_len covers the longest input a target looks at (a request line of
  # 1000 characters, a header of several 500-character lines, a 2107-character
  # audit line).
  if "$exe" "$corpus" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1; then
    echo "ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "FAILED (log $log)"
    grep -m3 -E 'ERROR|runtime error|Test unit written' "$log" || true
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzers that failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzzers ran clean"
