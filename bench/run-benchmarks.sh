#!/usr/bin/env bash
# Runs every benchmark built next to this script. $1: libpq connection string of a scratch database.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
export IMPORTER_BENCH_PG="$1"
for b in "$HERE"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
