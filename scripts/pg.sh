#!/usr/bin/env bash
# Local PostgreSQL 15 server owned by the project.
#   scripts/pg.sh start        start the server (idempotent)
#   scripts/pg.sh stop         stop it
#   scripts/pg.sh createdb DB  (re)create database DB from db/schema.sql and db/seed.sql
#   scripts/pg.sh ensuredb DB  create DB only when it does not exist yet
#   scripts/pg.sh dropdb DB    drop DB if it exists
#   scripts/pg.sh conninfo DB  print a libpq connection string for DB
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PGBIN=/usr/lib/postgresql/15/bin
PGPORT="${IMPORTER_PG_PORT:-55432}"
PGBASE="${IMPORTER_PG_DIR:-/var/tmp/importer-pg-$PGPORT}"
PGDATA="$PGBASE/data"
PGSOCK="$PGBASE/sock"
PGLOG="$PGBASE/server.log"

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

psql_db() {
  local db="$1"; shift
  "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PGPORT" -U postgres -d "$db" "$@"
}

# Memory and WAL settings sized for the machine, for imports of millions of rows: shared buffers
# an eighth of the memory (128MB to 4GB) so that the indexes a merge fills stay in them, WAL room
# and checkpoint spacing so that a merge of ten million rows is not interrupted by checkpoints,
# and memory for index builds. IMPORTER_PG_SETTINGS=default starts with PostgreSQL's own
# defaults instead (to measure what these change); any other value is added as is.
server_settings() {
  if [ "${IMPORTER_PG_SETTINGS:-}" = default ]; then return 0; fi
  local mem_mb buffers_mb
  mem_mb=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
  buffers_mb=$((mem_mb / 8))
  [ "$buffers_mb" -lt 128 ] && buffers_mb=128
  [ "$buffers_mb" -gt 4096 ] && buffers_mb=4096
  echo "-c shared_buffers=${buffers_mb}MB -c wal_buffers=64MB -c max_wal_size=8GB -c min_wal_size=1GB" \
    "-c checkpoint_timeout=30min -c checkpoint_completion_target=0.9 -c wal_writer_delay=10ms" \
    "-c maintenance_work_mem=512MB -c effective_cache_size=$((mem_mb / 2))MB ${IMPORTER_PG_SETTINGS:-}"
}

start() {
  mkdir -p "$PGBASE"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$PGBASE"; fi
  if [ ! -s "$PGDATA/PG_VERSION" ]; then
    as_pg "$PGBIN/initdb" -D "$PGDATA" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  as_pg mkdir -p "$PGSOCK"
  if as_pg "$PGBIN/pg_ctl" -D "$PGDATA" status >/dev/null 2>&1; then
    return 0
  fi
  as_pg "$PGBIN/pg_ctl" -D "$PGDATA" -l "$PGLOG" -w -t 60 \
    -o "-p $PGPORT -k $PGSOCK -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off $(server_settings)" \
    start >/dev/null
}

stop() {
  as_pg "$PGBIN/pg_ctl" -D "$PGDATA" -m fast stop >/dev/null 2>&1 || true
}

dropdb() {
  psql_db postgres -c "DROP DATABASE IF EXISTS \"$1\" WITH (FORCE)"
}

createdb_fresh() {
  local db="$1"
  dropdb "$db"
  psql_db postgres -c "CREATE DATABASE \"$db\""
  load "$db"
}

load() {
  local db="$1"
  (cd "$ROOT/db" && psql_db "$db" -f schema.sql && psql_db "$db" -f seed.sql) >/dev/null
}

ensuredb() {
  local db="$1"
  if ! psql_db postgres -tAc "SELECT 1 FROM pg_database WHERE datname='$db'" | grep -q 1; then
    psql_db postgres -c "CREATE DATABASE \"$db\""
    load "$db"
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  createdb) start; createdb_fresh "$2" ;;
  ensuredb) start; ensuredb "$2" ;;
  dropdb) start; dropdb "$2" ;;
  conninfo) echo "host=127.0.0.1 port=$PGPORT user=postgres dbname=$2 sslmode=disable" ;;
  port) echo "$PGPORT" ;;
  *) echo "usage: $0 start|stop|createdb DB|ensuredb DB|dropdb DB|conninfo DB" >&2; exit 2 ;;
esac
