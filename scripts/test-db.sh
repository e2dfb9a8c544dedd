#!/usr/bin/env bash
# Per-program test databases. `make test` loads the template database named in IMPORTER_TEST_PG
# once; before a test program's first test, ctest runs
#   scripts/test-db.sh clone PROGRAM
# which (re)creates <template>_<PROGRAM> as a copy of it. Each program then has a database of its
# own, so the service processes its tests start (each sweeps unfinished imports at its start)
# never see another program's imports, and programs run in parallel.
set -euo pipefail
cmd="${1:-}"
program="${2:-}"
ci="${IMPORTER_TEST_PG:-}"
if [ -z "$ci" ]; then
  echo "IMPORTER_TEST_PG is not set: nothing to clone" >&2
  exit 0
fi
template=$(sed -n 's/.*dbname=\([^ ]*\).*/\1/p' <<<"$ci")
if [ -z "$template" ] || [ "$cmd" != clone ] || [ -z "$program" ]; then
  echo "usage: IMPORTER_TEST_PG='... dbname=T' $0 clone PROGRAM" >&2
  exit 2
fi
case "$program" in *[!a-z0-9_]*) echo "bad program name: $program" >&2; exit 2 ;; esac
admin="${ci/dbname=$template/dbname=postgres}"
target="${template}_${program}"
psql -X -q -v ON_ERROR_STOP=1 -d "$admin" \
  -c "DROP DATABASE IF EXISTS \"$target\" WITH (FORCE)" \
  -c "CREATE DATABASE \"$target\" TEMPLATE \"$template\"" \
  -c "DO \$\$ DECLARE s text; BEGIN
        -- a copy does not take the template's own settings (its search path): copy them too
        FOR s IN SELECT unnest(setconfig) FROM pg_db_role_setting
                 WHERE setrole = 0 AND setdatabase = (SELECT oid FROM pg_database
                                                     WHERE datname = '$template') LOOP
          EXECUTE format('ALTER DATABASE %I SET %s TO %s', '$target',
                         split_part(s, '=', 1), substr(s, strpos(s, '=') + 1));
        END LOOP; END \$\$"
