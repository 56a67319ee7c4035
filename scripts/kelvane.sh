#!/usr/bin/env bash
# Sets up, builds and runs Kelvane on a Debian machine.
#   scripts/kelvane.sh run    install what is missing, build, serve the example site on port 8080
#   scripts/kelvane.sh test   install what is missing, build, run every test
#   scripts/kelvane.sh asan   build with AddressSanitizer+UndefinedBehaviorSanitizer and run every test
#   scripts/kelvane.sh tsan   build with ThreadSanitizer and run the threaded end-to-end tests
# Each command is idempotent.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
packages=(cmake g++ make pkg-config regina-rexx libregina3-dev libgtest-dev googletest curl)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Kelvane needs these Debian packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

build() {
  local dir=$1; shift
  cmake -S "$top" -B "$top/$dir" "$@" >/dev/null
  cmake --build "$top/$dir" -j"$(nproc)"
}

case "${1:-}" in
  run)
    install_missing
    build build -DKELVANE_TESTS=OFF
    cd "$top/examples/http"
    echo "Serving examples/http on http://127.0.0.1:8080/ (Ctrl-C to stop)"
    exec "$top/build/kelvane" http port 8080
    ;;
  test)
    install_missing
    build build -DKELVANE_TESTS=ON
    ctest --test-dir "$top/build" --output-on-failure -j4
    ;;
  asan)
    install_missing
    build build-asan -DKELVANE_TESTS=ON -DKELVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$top/build-asan" --output-on-failure -j4
    ;;
  tsan)
    install_missing
    build build-tsan -DKELVANE_TESTS=ON -DKELVANE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
    TSAN_OPTIONS=halt_on_error=0 ctest --test-dir "$top/build-tsan" --output-on-failure -j2 \
      -R '^(HaltRace|Fault|Limit)'
    ;;
  *)
    echo "usage: $0 run|test|asan|tsan" >&2
    exit 2
    ;;
esac
