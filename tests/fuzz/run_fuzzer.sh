#!/usr/bin/env bash
# Runs the reply fuzzer for a while and says how it went:
#   run_fuzzer.sh FUZZER SECONDS WORKDIR [verbose]
# Its corpus is tests/fuzz/corpus, what it found before in WORKDIR/corpus
# and the kept crash inputs of tests/fuzz/crashes, which must pass; a new
# crash input stays in tests/fuzz/crashes.  libFuzzer's log is
# WORKDIR/fuzz.log.  `verbose` prints libFuzzer's figures, else one line
# does.  Fails on a crash; Ctrl-C stops it with what it did so far, exit
# status 130.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/progress.sh
source "$here/../../tools/progress.sh"
[ $# -ge 3 ] || { echo "usage: run_fuzzer.sh FUZZER SECONDS WORKDIR [verbose]" >&2; exit 2; }
fuzzer=$1 seconds=$2 dir=$3 verbose=${4:-quiet}
crashes=$here/crashes log=$dir/fuzz.log
mkdir -p "$dir/corpus" "$crashes"

interrupted=0
trap 'interrupted=1' INT  # libFuzzer, in the same process group, stops and prints its figures
rc=0 before=$(ls "$crashes")
with_progress "reply fuzzer (of $seconds s)" "$log" fuzzed_so_far "$fuzzer" -max_total_time="$seconds" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$crashes/" \
  "$dir/corpus" "$here/corpus" "$crashes" || rc=$?
if [ "$verbose" = verbose ]; then grep -E 'INITED|pulse|DONE|interrupted|^stat::' "$log" || true; fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
figures=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -n 1 |
  sed 's/cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\)/coverage \1 edges, \2 features, corpus \3/' || true)
if [ "$interrupted" = 1 ] || grep -q 'libFuzzer: run interrupted' "$log"; then
  echo "reply fuzzer: stopped by Ctrl-C after ${runs:-0} inputs, ${figures:-no coverage}, no crash"
  exit 130
fi
if [ $rc -eq 0 ]; then
  echo "reply fuzzer: ${runs:-0} inputs in $seconds s, ${figures:-no coverage}, no crash"
  exit 0
fi
grep -vE '^(#|INFO:|	NEW_FUNC|stat::)' "$log" | tail -n 40
after=$(comm -13 <(echo "$before") <(ls "$crashes") | sed "s|^|tests/fuzz/crashes/|" | paste -sd ' ' || true)
echo "reply fuzzer: FAILED after ${runs:-0} inputs (exit $rc), ${figures:-no coverage}; input kept: ${after:-none}; log: $log"
exit 1
