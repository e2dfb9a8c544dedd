#!/usr/bin/env bash
# Runs every benchmark built next to this script, one at a time, and prints a summary. Every
# benchmark gets the scratch database made anew from db/schema.sql and db/seed.sql, and the
# database is dropped at the end, so that no run measures against (or leaves behind) the rows of
# an earlier one.
#   $1: scripts/pg.sh of the checkout (it makes, drops and names the database)
#   $2: the scratch database's name (dropped and made anew: never a database worth keeping)
#   BENCH_ROWS: rows of each import benchmark (default 1000000)
#   BENCH_ONLY: names of the benchmarks to run, separated by spaces (default: all)
#   BENCH_REPEAT: turns of each import benchmark's two sides (default 1); RESULT holds medians
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
PG="$1"
DB="$2"
export IMPORTER_BENCH_PG="$("$PG" conninfo "$DB")"
trap '"$PG" dropdb "$DB" >/dev/null || true' EXIT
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
    "$PG" createdb "$DB" >/dev/null
    # A copy for the summary; the output itself goes on to stderr through the descriptor already
    # open (tee /dev/stderr would open a redirected log file anew and cut it to nothing).
    out="$("$b" "$ROWS" | tee >(cat >&3))"
    summary+="$(grep '^RESULT ' <<<"$out" || true)"$'\n'
  fi
done
echo "== summary"
printf '%s' "$summary"
