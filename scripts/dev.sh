#!/usr/bin/env bash
# Installs what the build needs, then builds and runs the program or the whole test suite.
#   scripts/dev.sh run    build (release) and start the window
#   scripts/dev.sh test   build and run every test: normal, AddressSanitizer and (relay) ThreadSanitizer builds,
#                         each fuzzer for 15 s, then the Windows build under Wine (scripts/windows.sh)
#   scripts/dev.sh fuzz [SECONDS]
#                         build the fuzzers (clang) and run each for SECONDS (default 60); scratch corpora
#                         and findings stay in build/fuzz/fuzz-runs/<name>
#   scripts/dev.sh bench  build (release) and run the benchmarks
#   scripts/dev.sh load   build (release) and run the load run against the listener on 127.0.0.1
#   scripts/dev.sh package  build the Windows program and make its zip and installer
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkgconf qt6-base-dev qt6-base-dev-tools libgl-dev libssl-dev openssl
          libgtest-dev libgmock-dev libbenchmark-dev fonts-nanum xvfb xauth clang libclang-rt-dev
          poppler-utils jq libxml2-utils locales)

source scripts/install-missing.sh

build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$(nproc)"
}

# The result-file tests write under a code set without Hangul and under one with it; a fresh system
# has neither locale.
ensure_test_locales() {
    local name sudo=()
    ((EUID == 0)) || sudo=(sudo)
    for name in de_DE.ISO-8859-1 ko_KR.EUC-KR; do
        [[ $(LC_ALL=$name locale charmap 2>/dev/null) == "${name#*.}" ]] ||
            "${sudo[@]}" localedef -i "${name%%.*}" -f "${name#*.}" "$name"
    done
}

install_missing "${packages[@]}"
ensure_test_locales
case "${1:-}" in
run)
    build release
    if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${QT_QPA_PLATFORM:-}" == "" ]]; then
        echo "No display found: starting the window on a virtual X server (xvfb-run)." >&2
        exec xvfb-run -a build/release/VantrelDelivery/VantrelDelivery
    fi
    exec build/release/VantrelDelivery/VantrelDelivery
    ;;
test)
    export QT_QPA_PLATFORM=offscreen
    # The whole suite in the normal and the AddressSanitizer build; the threaded relay code also
    # under ThreadSanitizer; then a short run of every fuzzer, which replays its seeds first.
    for preset in dev asan tsan fuzz; do
        echo "=== ${preset} build"
        build "$preset"
        ctest --preset "$preset" -j "$(nproc)"
    done
    echo "=== windows build, tests under Wine"
    scripts/windows.sh test
    ;;
package)
    scripts/windows.sh package
    ;;
fuzz)
    fuzz_seconds=${2:-60}
    [[ "$fuzz_seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 fuzz [SECONDS]" >&2; exit 2; }
    build fuzz
    VANTREL_FUZZ_SECONDS=$fuzz_seconds ctest --preset fuzz -j "$(nproc)" --timeout $((fuzz_seconds + 600))
    cat build/fuzz/fuzz-runs/*/summary
    ;;
bench)
    build release
    for b in build/release/bench/bench_*; do "$b"; done
    ;;
load)
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)" --target relayload
    exec build/release/tools/relayload/relayload
    ;;
*)
    echo "usage: $0 run|test|fuzz [SECONDS]|bench|load|package" >&2
    exit 2
    ;;
esac
