#!/usr/bin/env bash
# Runs one fuzzer for VANTREL_FUZZ_SECONDS (default 15) and fails when it finds a crash, a leak or a
# hang, or when an input an earlier run found is still lying in the work folder.
#   run_fuzzer.sh FUZZER SEED_CORPUS WORK_FOLDER [LIBFUZZER_FLAGS...]
# The scratch corpus (WORK_FOLDER/corpus) grows from run to run; the seeds are only read.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
shift 3
seconds=${VANTREL_FUZZ_SECONDS:-15}
name=$(basename "$fuzzer")
artifacts=$work/artifacts
log=$work/last-run.log
mkdir -p "$work/corpus" "$artifacts"
rm -f "$work/summary"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# With AddressSanitizer's default 256 MB quarantine a fast fuzzer's memory creeps towards the RSS limit
# over a long run; 64 MB still keeps freed memory poisoned far longer than one input runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}

# A finding stays a failure until someone mends the fault, adds the input to the seeds (so every later
# run replays it) and deletes it here.
report_findings() {
    shopt -s nullglob
    local found=("$artifacts"/*)
    ((${#found[@]} == 0)) && return 0
    echo "$name: inputs that crashed, leaked or hung:" >&2
    for input in "${found[@]}"; do
        local state="still fails"
        "$fuzzer" "$input" >/dev/null 2>&1 && state="passes now"
        echo "  $input ($state)" >&2
    done
    echo "Mend the fault, copy each input into $seeds, then delete it here." >&2
    return 1
}

report_findings || exit 1

status=0
nice -n 10 "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@" "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
corpus=$(find "$work/corpus" -type f | wc -l)
if ((status != 0)); then
    tail -n 60 "$log" >&2
    echo "$name: failed (exit $status) after ${runs:-?} runs; full log: $log" >&2
    report_findings || true
    exit 1
fi
report_findings || exit 1
echo "$name: ${runs:-?} runs in ${seconds} s, no finding; scratch corpus $corpus inputs" | tee "$work/summary"
