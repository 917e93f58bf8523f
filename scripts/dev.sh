#!/usr/bin/env bash
# Installs what the build needs, then builds and runs the program or the whole test suite.
#   scripts/dev.sh run    build (release) and start the window
#   scripts/dev.sh test   check the C++ sources' layout (clang-format), then build and run every test: normal,
#                         AddressSanitizer and (tests flagged TSAN) ThreadSanitizer builds, each fuzzer for 15 s,
#                         then the Windows build under Wine (scripts/windows.sh); every stage runs even after
#                         one failed, and a table of the stages' tests ends the output, its last line
#                         "N passed, N failed, N skipped"; exits 1 when any failed
#   scripts/dev.sh fuzz [SECONDS]
#                         build the fuzzers (clang) and run each for SECONDS (default 60); scratch corpora
#                         and findings stay in build/fuzz/fuzz-runs/<name>
#   scripts/dev.sh bench  build (release, with the benchmarks: the bench preset) and run the benchmarks
#   scripts/dev.sh load   build (release) and run the load run against the listener on 127.0.0.1
#   scripts/dev.sh package  build the Windows program and make its zip and installer
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/dependencies.sh
source scripts/install-missing.sh
source scripts/junit.sh

build() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$(nproc)"
}

# Most tests spend their time waiting for the program's own timers and the partner's pace, not
# computing (a whole walk through the wizard takes 12 s, of which half a second is CPU), so twice as
# many tests run at once as there are cores. The fuzzers compute all the time: one per core.
ctest_stage() {
    local jobs=$(($(nproc) * 2))
    [[ $1 != fuzz ]] || jobs=$(nproc)
    build "$1" && ctest --preset "$1" -j "$jobs" --output-junit "$results/$1/ctest.xml"
}

# Every C++ source as .clang-format lays it out; each file that differs is named with its first lines
# that would change.
format_stage() {
    local started=$SECONDS status=0
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || status=$?
    junit_single "$results/format/clang-format.xml" clang-format "$status" $((SECONDS - started))
    return "$status"
}

# Runs a stage, which leaves its JUnit files in $results/NAME, and keeps a row of the summary. A
# stage that failed without a failed test among its results (it did not build, or a test could not
# start) counts as one failed test, so that the totals never read as a pass.
stage_rows=()
any_failed=0
stage() {
    local name=$1 started=$SECONDS status=0
    shift
    mkdir -p "$results/$name"
    "$@" || status=$?
    local tests failed skipped
    read -r tests failed skipped < <(junit_totals "$results/$name")
    if ((status != 0)); then
        any_failed=1
        if ((failed == 0)); then
            failed=1
            tests=$((tests + 1))
        fi
    fi
    ((failed == 0)) || any_failed=1
    stage_rows+=("$name $tests $((tests - failed - skipped)) $failed $skipped $((SECONDS - started))")
}

summary() {
    local row name tests passed failed skipped seconds
    local total_tests=0 total_passed=0 total_failed=0 total_skipped=0 total_seconds=0
    echo
    printf '%-8s %7s %7s %7s %8s %8s\n' stage tests passed failed skipped seconds
    for row in "${stage_rows[@]}"; do
        read -r name tests passed failed skipped seconds <<<"$row"
        printf '%-8s %7d %7d %7d %8d %8d\n' "$name" "$tests" "$passed" "$failed" "$skipped" "$seconds"
        total_tests=$((total_tests + tests))
        total_passed=$((total_passed + passed))
        total_failed=$((total_failed + failed))
        total_skipped=$((total_skipped + skipped))
        total_seconds=$((total_seconds + seconds))
    done
    printf '%-8s %7d %7d %7d %8d %8d\n' total "$total_tests" "$total_passed" "$total_failed" \
        "$total_skipped" "$total_seconds"
    echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
    return "$any_failed"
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

install_missing "${linux_packages[@]}"

# Every build compiles through ccache, whose cache lives outside the clone (~/.cache/ccache): the test
# command's five builds share what they can, and a fresh clone on a machine that built the project
# before compiles only what changed. Paths below the clone are kept relative, so clones in other
# folders share the cache too. The Windows build reads the same variables.
# A cache it cannot write to (zeroing its figures writes) leaves the builds as they are.
if command -v ccache >/dev/null && ccache --zero-stats >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
fi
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
    ensure_test_locales
    export QT_QPA_PLATFORM=offscreen
    results=$PWD/build/test-results
    rm -rf "$results"
    # The layout first, as the cheapest; the whole suite in the normal and the AddressSanitizer
    # build; the tests of threaded code (flagged TSAN) also under ThreadSanitizer; then a short run
    # of every fuzzer, which replays its seeds first. Every stage runs, whatever the one before it did.
    echo "=== format"
    stage format format_stage
    for preset in dev asan tsan fuzz; do
        echo "=== ${preset} build"
        stage "$preset" ctest_stage "$preset"
    done
    echo "=== windows build, tests under Wine"
    stage windows env VANTREL_TEST_RESULTS="$results/windows" scripts/windows.sh test
    summary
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
    build bench
    for b in build/bench/bench/bench_*; do "$b"; done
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
