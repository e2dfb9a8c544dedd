#!/usr/bin/env bash
# Runs every benchmark built next to this script, one at a time, and prints a summary.
#   $1: libpq connection string of a scratch database loaded with db/schema.sql and db/seed.sql
#   BENCH_ROWS: rows of each import benchmark (default 1000000)
#   BENCH_ONLY: names of the benchmarks to run, separated by spaces (default: all)
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
export IMPORTER_BENCH_PG="$1"
ROWS="${BENCH_ROWS:-1000000}"
summary=""
exec 3>&2
for b in "$HERE"/*_bench; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  if [ -n "${BENCH_ONLY:-}" ] && [[ " $BENCH_ONLY " != *" $name "* ]]; then continue; fi
  echo "== $name"
  if [ "$name" = render_bench ] || [ "$name" = seen_keys_bench ]; then
    "$b"
  else
    # A copy for the summary; the output itself goes on to stderr through the descriptor already
    # open (tee /dev/stderr would open a redirected log file anew and cut it to nothing).
    out="$("$b" "$ROWS" | tee >(cat >&3))"
    summary+="$(grep '^RESULT ' <<<"$out" || true)"$'\n'
  fi
done
echo "== summary"
printf '%s' "$summary"
