#!/usr/bin/env bash
# Writes a run folder with the two YAML files the service reads at start-up.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="$1"; DB="$2"
PORT="$("$ROOT/scripts/pg.sh" port)"
mkdir -p "$DIR/errors" "$DIR/uploads"
DIR_ABS="$(cd "$DIR" && pwd)"
if [ ! -f "$DIR/tessal-service.yaml" ]; then
cat > "$DIR/tessal-service.yaml" <<YAML
HTTP_PORT: "8080"
IMPORT_JOBS: 3
IMPORT_ERRORS_DIR: $DIR_ABS/errors
IMPORT_UPLOAD_DIR: $DIR_ABS/uploads
DATABASE_NAME: sms_master
DATABASE_SCHEMA: public,tessal,sms_master
N2G_DATABASE: $ROOT/db/data/names
NPANXX_LATA_CSV: $ROOT/db/data/npanxx_lata.csv
NL_URL: http://127.0.0.1:8090
NL_TOKEN: local-development-token
YAML
fi
cat > "$DIR/ds.yaml" <<YAML
sms_master:
  host: 127.0.0.1
  port: $PORT
  user: postgres
  password: ""
  database: $DB
tessal_event:
  host: 127.0.0.1
  port: 9000
  user: default
  password: ""
  database: tessal
YAML
