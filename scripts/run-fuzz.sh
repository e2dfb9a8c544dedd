#!/usr/bin/env bash
# Runs fuzz targets of a fuzz build for a bounded time and merges what each run found into the
# committed corpus, so that the next run starts where this one ended.
#   scripts/run-fuzz.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
# Without targets every target runs. FUZZ_JOBS (default 1) targets run at a time.
# Each run reads fuzz/corpus/<target>/ and writes new inputs to BUILD_DIR/corpus/<target>/;
# crashes, leaks and timeouts go to BUILD_DIR/artifacts/<target>/. After a run, libFuzzer's
# -merge=1 adds to fuzz/corpus/<target>/ only those found inputs that reach coverage the corpus
# does not yet have (the kept seeds stay as they are); commit the grown corpus. Exits non-zero
# when any target found something; keep such an input in fuzz/cases/<target>/ once the fault is
# fixed. BUILD_DIR/fuzz_<target>.log holds each run's output, with its CPU time at the end.
set -uo pipefail
build=${1:?build dir}
seconds=${2:-60}
shift 2 2>/dev/null || shift $#
all_targets=(csv mango template xlsx xls body)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
jobs=${FUZZ_JOBS:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
# Leaks inside libraries, which this project cannot free, are listed in scripts/lsan.supp.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
asan_base="${ASAN_OPTIONS:-}"
# The largest input a run makes and the merge keeps.
max_len=65536

fuzz_one() {
  local t=$1
  local bin="$build/fuzz/fuzz_$t"
  local corpus="$build/corpus/$t"
  local artifacts="$build/artifacts/$t"
  local log="$build/fuzz_$t.log"
  local kept="$root/fuzz/corpus/$t"
  mkdir -p "$corpus" "$artifacts" "$kept"
  # The XLS target's library leak is recognised by the libgsf function that made it, which only
  # the full unwinder sees (libgsf keeps no frame pointers).
  local asan="$asan_base"
  [ "$t" = xls ] && asan="fast_unwind_on_malloc=0${asan:+:$asan}"
  local status=0 start end
  start=$(date +%s)
  # -close_fd_mask=1: the readers log every end of file on standard output.
  ASAN_OPTIONS="$asan" "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=$max_len -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$kept" >"$log" 2>&1 || status=1
  end=$(date +%s)
  # The CPU time (user, system) of the run: this subshell's children so far.
  times >"$build/times_$t.txt"
  # Only what the run found is merged; a run that found a fault still leaves its corpus.
  local before after
  before=$(find "$kept" -type f | wc -l)
  ASAN_OPTIONS="$asan" "$bin" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=$max_len \
    -close_fd_mask=1 "$kept" "$corpus" >"$build/merge_$t.log" 2>&1 ||
    echo "fuzz_$t: the merge failed, see $build/merge_$t.log"
  after=$(find "$kept" -type f | wc -l)
  {
    echo "== fuzz_$t for ${seconds}s"
    if [ $status -ne 0 ]; then
      echo "fuzz_$t FOUND A FAULT: see $log and $artifacts/"
      grep -E "ERROR|SUMMARY" "$log" | head -5
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" | tr '\n' ' '
    echo
    echo "fuzz_$t: ${before} corpus inputs, ${after} after the merge ($(du -sh "$kept" | cut -f1));" \
      "$((end - start))s, CPU user/system $(tail -1 "$build/times_$t.txt")"
  } >"$build/summary_$t.txt"
  cat "$build/summary_$t.txt"
  return $status
}

status=0
running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$t" ]; then
    echo "no target fuzz_$t in $build" >&2
    status=1
    continue
  fi
  fuzz_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
