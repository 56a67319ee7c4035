#!/usr/bin/env bash
# Sets up, builds and runs Kelvane on a Debian machine.
#   scripts/kelvane.sh run    install what is missing, build, serve the example site on port 8080
#   scripts/kelvane.sh gopher install what is missing, build, serve the example Gopher hole on port 7070
#   scripts/kelvane.sh test   install what is missing, build, run every test
#   scripts/kelvane.sh asan   build with AddressSanitizer+UndefinedBehaviorSanitizer and run every test
#   scripts/kelvane.sh tsan   build with ThreadSanitizer and run the threaded unit and end-to-end tests
#   scripts/kelvane.sh safety build the server with clang, its lock annotations checked as errors
# Each command is idempotent.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
packages=(cmake g++ make pkg-config regina-rexx libregina3-dev libsystemd-dev libssl-dev dpkg-dev libgtest-dev
  googletest curl media-types)
# What the tests use besides: the proxy test (nginx, and openssl for its TLS
# part), the TLS layer's test (openssl makes its certificates), the browser
# test, the man page, the logrotate file, the package's lintian check, the
# rendering of the documents (cmark-gfm), wget's HTTP/1.1 test, the access
# log's check (goaccess), and the pool script tests/pool/pool.sh (haproxy
# and nginx in front, python3 for its load, iproute2 for its namespaces).
test_packages=(nginx openssl chromium man-db logrotate lintian cmark-gfm wget goaccess haproxy python3 iproute2)

# The Debian packages among $@ that are not installed.
not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# Installs the packages the build needs and, with "tests", those the tests
# use. Without root it stops when a needed package is missing and only tells
# about missing test packages (their tests skip).
install_missing() {
  local missing=() optional=()
  mapfile -t missing < <(not_installed "${packages[@]}")
  [ "${1:-}" = tests ] && mapfile -t optional < <(not_installed "${test_packages[@]}")
  [ ${#missing[@]} -eq 0 ] && [ ${#optional[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    if [ ${#optional[@]} -gt 0 ]; then
      echo "Tests that use ${optional[*]} will skip; install them with:" >&2
      echo "  sudo apt-get install -y ${optional[*]}" >&2
    fi
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Kelvane needs these Debian packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" "${optional[@]}"
}

build() {
  local dir=$1; shift
  cmake -S "$top" -B "$top/$dir" "$@" >/dev/null
  cmake --build "$top/$dir" -j"$(nproc)"
}

# Serves an example from its own directory (each port keeps its own saved
# settings, so both examples can run side by side), with the system's time
# zone unless TZ says otherwise: responses then carry Date and Last-Modified.
serve() {
  local example=$1 protocol=$2 port=$3 url=$4
  install_missing
  build build -DKELVANE_TESTS=OFF
  cd "$top/examples/$example"
  export TZ=${TZ:-:/etc/localtime}
  echo "Serving examples/$example on $url (Ctrl-C to stop)"
  exec "$top/build/kelvane" "$protocol" port "$port"
}

case "${1:-}" in
  run)
    serve http http 8080 http://127.0.0.1:8080/
    ;;
  gopher)
    serve gopher gopher 7070 gopher://127.0.0.1:7070/
    ;;
  test)
    install_missing tests
    build build -DKELVANE_TESTS=ON
    ctest --test-dir "$top/build" --output-on-failure -j4
    ;;
  asan)
    install_missing tests
    build build-asan -DKELVANE_TESTS=ON -DKELVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$top/build-asan" --output-on-failure -j4
    ;;
  tsan)
    install_missing
    build build-tsan -DKELVANE_TESTS=ON -DKELVANE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
    TSAN_OPTIONS=halt_on_error=0 ctest --test-dir "$top/build-tsan" --output-on-failure -j2 \
      -L threaded
    ;;
  safety)
    packages+=(clang)
    install_missing
    cmake -S "$top" -B "$top/build-safety" -DCMAKE_CXX_COMPILER=clang++ -DKELVANE_TESTS=OFF \
      -DKELVANE_THREAD_SAFETY=ON >/dev/null
    cmake --build "$top/build-safety" -j"$(nproc)" --target kelvane_core kelvane
    ;;
  *)
    echo "usage: $0 run|gopher|test|asan|tsan|safety" >&2
    exit 2
    ;;
esac
