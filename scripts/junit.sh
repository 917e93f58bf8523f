# Sourced by the project's scripts: JUnit files of test stages, as ctest --output-junit writes them.
#   junit_single FILE NAME STATUS SECONDS
#                   writes FILE with one test case NAME, passed when STATUS is 0
#   junit_totals DIR
#                   prints "TESTS FAILED SKIPPED" summed over the top test suites of DIR/*.xml

junit_single() {
    local file=$1 name=$2 status=$3 seconds=$4 failures=0 failure=
    if ((status != 0)); then
        failures=1
        failure="<failure message=\"exit status $status\"/>"
    fi
    cat >"$file" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="$name" tests="1" failures="$failures" disabled="0" skipped="0" time="$seconds">
  <testcase name="$name" classname="$name" time="$seconds">$failure</testcase>
</testsuite>
EOF
}

# ctest counts a test not run (skipped by the test itself, or missing) under "skipped" and one that
# is disabled under "disabled"; both are reported as skipped here.
junit_totals() {
    local dir=$1 tests=0 failed=0 skipped=0 file head
    for file in "$dir"/*.xml; do
        [[ -f $file ]] || continue
        # ctest puts the attributes on lines of their own.
        head=$(tr '\n\t' '  ' <"$file" | grep -o -m1 '<testsuite [^>]*>') || continue
        tests=$((tests + $(junit_attribute "$head" tests)))
        failed=$((failed + $(junit_attribute "$head" failures) + $(junit_attribute "$head" errors)))
        skipped=$((skipped + $(junit_attribute "$head" skipped) + $(junit_attribute "$head" disabled)))
    done
    echo "$tests $failed $skipped"
}

# The attribute's whole number, 0 when absent.
junit_attribute() {
    local value
    value=$(sed -n "s/.* $2=\"\([0-9]*\)\".*/\1/p" <<<"$1")
    echo "${value:-0}"
}
