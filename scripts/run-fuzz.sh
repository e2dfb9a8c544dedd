#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time.
#   scripts/run-fuzz.sh BUILD_DIR SECONDS_PER_TARGET
# The seeds in fuzz/corpus/<target>/ are read, new inputs go to BUILD_DIR/corpus/<target>/ and
# crashes, leaks and timeouts to BUILD_DIR/artifacts/<target>/. Exits non-zero when any target
# found something; keep such an input in fuzz/cases/<target>/ once the fault is fixed.
set -uo pipefail
build=${1:?build dir}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
# Leaks inside libraries, which this project cannot free, are listed in scripts/lsan.supp.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
asan_base="${ASAN_OPTIONS:-}"
for t in csv mango template xlsx xls body; do
  bin="$build/fuzz/fuzz_$t"
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$t for ${seconds}s"
  # The XLS target's library leak is recognised by the libgsf function that made it, which only
  # the full unwinder sees (libgsf keeps no frame pointers).
  asan="$asan_base"
  [ "$t" = xls ] && asan="fast_unwind_on_malloc=0${asan:+:$asan}"
  # -close_fd_mask=1: the readers log every end of file on standard output.
  if ! ASAN_OPTIONS="$asan" "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" "$root/fuzz/corpus/$t" 2>"$build/fuzz_$t.log"; then
    echo "fuzz_$t FOUND A FAULT: see $build/fuzz_$t.log and $artifacts/"
    grep -E "ERROR|SUMMARY" "$build/fuzz_$t.log" | head -5
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/fuzz_$t.log" | tr '\n' ' '
  echo
done
exit $status
