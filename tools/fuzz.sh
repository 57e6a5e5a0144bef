#!/bin/bash
# Runs every libFuzzer program of a fuzz build for a given time, several at once, then
# prints per target the inputs run, the coverage reached and the findings.
#   tools/fuzz.sh BUILD_DIR SECONDS JOBS
# Each target grows its corpus in BUILD_DIR/corpus/NAME (seeded from tests/fuzz/corpus/NAME,
# which it only reads) and leaves each finding's input in BUILD_DIR/findings/NAME/.
# Exit status 1 when there is a finding.
set -u
BUILD=${1:?build dir}
SECONDS_EACH=${2:-180}
JOBS=${3:-4}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGETS=$(cd "$BUILD/fuzz" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//')
[ -n "$TARGETS" ] || { echo "no fuzz programs in $BUILD/fuzz" >&2; exit 2; }

run_one() {
  local name=$1
  mkdir -p "$BUILD/corpus/$name" "$BUILD/findings/$name" "$BUILD/logs"
  # A target stops at its first finding, whose input it leaves in findings/.
  "$BUILD/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD/findings/$name/" "$BUILD/corpus/$name" "$ROOT/tests/fuzz/corpus/$name" \
    >"$BUILD/logs/$name.log" 2>&1
  echo $? >"$BUILD/logs/$name.rc"
}
export -f run_one
export BUILD SECONDS_EACH ROOT

echo "fuzzing $(echo $TARGETS | wc -w) targets for ${SECONDS_EACH} s each, $JOBS at a time"
printf '%s\n' $TARGETS | xargs -P "$JOBS" -I{} bash -c 'run_one {}'

status=0
printf '%-16s %12s %8s %8s %9s  %s\n' target inputs cov ft findings folder
for name in $TARGETS; do
  log="$BUILD/logs/$name.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  findings=$(find "$BUILD/findings/$name" -type f | wc -l)
  rc=$(cat "$BUILD/logs/$name.rc")
  [ "$findings" -gt 0 ] || [ "$rc" -ne 0 ] && status=1
  [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ] && findings="rc=$rc"
  printf '%-16s %12s %8s %8s %9s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$findings" "$BUILD/findings/$name/"
done
[ $status -eq 0 ] && echo "no findings" || echo "FINDINGS: see the folders above and the logs in $BUILD/logs/"
exit $status
