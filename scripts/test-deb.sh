#!/usr/bin/env bash
# The Debian package's install test (make test-deb). In a clean Debian 12 root (debootstrap,
# minbase) it installs build/package/importer_*.deb with apt, checks the files, the user, the
# conffiles and the dependencies, runs the installed binary as the user importer against the
# test PostgreSQL, asks /health, stops it with SIGTERM, upgrades over itself keeping edited
# settings, then removes and purges the package. systemd is not needed: a stand-in systemctl in
# the root records what the maintainer scripts ask of it.
#
#   scripts/test-deb.sh PACKAGE_DIR DB
#
# The debootstrap root is cached in DEB_ROOT_CACHE (default /var/tmp/importer-deb-root) and
# copied for each run; DEB_ROOT_FRESH=1 makes it anew. The mirror is the one this machine's apt
# sources name.
set -euo pipefail
ROOT_DIR="$(cd "$(dirname "$0")/.." && pwd)"
PKG_DIR="$1"
DB="$2"
CACHE="${DEB_ROOT_CACHE:-/var/tmp/importer-deb-root}"
PG="$ROOT_DIR/scripts/pg.sh"
SUITE=bookworm

[ "$(id -u)" -eq 0 ] || { echo "test-deb: needs root (debootstrap, chroot)" >&2; exit 1; }
"$ROOT_DIR/scripts/install-deps.sh" deb

shopt -s nullglob
debs=("$PKG_DIR"/importer_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || { echo "test-deb: expected one importer_*_amd64.deb in $PKG_DIR" >&2; exit 1; }
DEB="$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")"
VERSION="$(dpkg-deb -f "$DEB" Version)"

FAILS=0
step() { printf '== %s\n' "$*"; }
ok() { printf '   ok   %s\n' "$*"; }
fail() { printf '   FAIL %s\n' "$*"; FAILS=$((FAILS + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then ok "$what"; else fail "$what"; fi
}
elapsed() { echo "$(( $(date +%s) - T0 ))s"; }
T0=$(date +%s)

# --- The unit, checked by systemd's own tools on the package's files --------------------------
step "systemd-analyze on the unit"
EXTRACT="$(mktemp -d /var/tmp/importer-deb-extract.XXXXXX)"
WORK=""
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then kill -KILL "$SERVICE_PID" || true; fi
  if [ -n "$WORK" ]; then
    for m in "$WORK/var/cache/apt/archives" "$WORK/proc"; do
      mountpoint -q "$m" && umount -l "$m"
    done
    rm -rf --one-file-system "$WORK"
  fi
  rm -rf "$EXTRACT"
  "$PG" dropdb "$DB" >/dev/null 2>&1 || true
}
trap cleanup EXIT
dpkg-deb -x "$DEB" "$EXTRACT"
# The units the package's unit refers to (sysinit.target and the like) come from this machine.
cp -an /lib/systemd/system/. "$EXTRACT/lib/systemd/system/"
UNIT=lib/systemd/system/importer.service
if out="$(systemd-analyze verify --root="$EXTRACT" "/$UNIT" 2>&1)" && [ -z "$out" ]; then
  ok "systemd-analyze verify: no findings"
else
  fail "systemd-analyze verify: $out"
fi
security="$(systemd-analyze security --offline=true --root="$EXTRACT" "/$UNIT" 2>&1 || true)"
score="$(printf '%s\n' "$security" | sed -n 's/.*Overall exposure level for importer.service: //p')"
# The unit is meant to stay in systemd's best band ("OK"); the README gives the score.
case "$score" in
  *" OK"*) ok "systemd-analyze security: $score" ;;
  *) fail "systemd-analyze security: ${score:-$security}" ;;
esac

# --- A clean Debian 12 root --------------------------------------------------------------------
# Debian entries of this machine's apt sources (one-line and deb822 forms), for debootstrap and
# for the root's own sources.list.
apt_sources() {
  python3 - "$SUITE" <<'PY'
import glob, re, sys
suite = sys.argv[1]
out = []
files = glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*"))
for f in files:
    try:
        text = open(f).read()
    except OSError:
        continue
    if f.endswith(".sources"):
        for stanza in re.split(r"\n\s*\n", text):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                k, v = line.split(":", 1)
                fields[k.strip().lower()] = v.split()
            if "deb" not in fields.get("types", []) or fields.get("enabled", ["yes"]) == ["no"]:
                continue
            for uri in fields.get("uris", []):
                for s in fields.get("suites", []):
                    if re.fullmatch(suite + r"(-updates|-security)?", s):
                        out.append(f"deb {uri} {s} main")
    elif f.endswith(".list"):
        for line in text.splitlines():
            w = re.sub(r"\[[^]]*\]", "", line).split()
            if len(w) >= 3 and w[0] == "deb" and re.fullmatch(suite + r"(-updates|-security)?", w[2]):
                out.append(f"deb {w[1]} {w[2]} main")
print("\n".join(dict.fromkeys(out)))
PY
}
SOURCES="$(apt_sources)"
MIRROR="$(printf '%s\n' "$SOURCES" | awk -v s="$SUITE" '$3 == s { print $2; exit }')"
[ -n "$MIRROR" ] || { echo "test-deb: no Debian $SUITE entry in /etc/apt/sources.list*" >&2; exit 1; }

BASE="$CACHE/base"
if [ "${DEB_ROOT_FRESH:-0}" = 1 ]; then rm -rf --one-file-system "$BASE"; fi
if [ ! -f "$BASE/.complete" ]; then
  step "debootstrap $SUITE (minbase) into $BASE ($(elapsed))"
  rm -rf --one-file-system "$BASE.tmp"
  mkdir -p "$CACHE"
  nice -n 10 debootstrap --variant=minbase "$SUITE" "$BASE.tmp" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -20 "$CACHE/debootstrap.log"; exit 1; }
  printf '%s\n' "$SOURCES" >"$BASE.tmp/etc/apt/sources.list"
  cp /etc/resolv.conf "$BASE.tmp/etc/resolv.conf"
  chroot "$BASE.tmp" apt-get update -qq
  chroot "$BASE.tmp" apt-get clean
  touch "$BASE.tmp/.complete"
  mv "$BASE.tmp" "$BASE"
fi
step "copy of the clean root ($(elapsed))"
WORK="$(mktemp -d /var/tmp/importer-deb-root-run.XXXXXX)"
cp -a "$BASE/." "$WORK/"
cp /etc/resolv.conf "$WORK/etc/resolv.conf"
mount -t proc proc "$WORK/proc"
# Downloaded packages are kept between runs.
mkdir -p "$CACHE/archives/partial"
mount --bind "$CACHE/archives" "$WORK/var/cache/apt/archives"
# The stand-in systemctl (in /usr/bin: apt runs dpkg with a PATH of its own; a minbase root has
# no systemd): maintainer scripts see a running systemd and their calls are recorded.
[ ! -e "$WORK/usr/bin/systemctl" ] || { echo "test-deb: the clean root has systemctl" >&2; exit 1; }
mkdir -p "$WORK/run/systemd/system"
cat >"$WORK/usr/bin/systemctl" <<'SH'
#!/bin/sh
echo "$*" >>/var/log/systemctl-calls
SH
chmod 755 "$WORK/usr/bin/systemctl"
in_root() {
  chroot "$WORK" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}
calls() { cat "$WORK/var/log/systemctl-calls" 2>/dev/null | grep importer || true; }
cp "$DEB" "$WORK/tmp/"
DEB_IN="/tmp/$(basename "$DEB")"

# --- Install -----------------------------------------------------------------------------------
step "apt-get install $DEB_IN ($(elapsed))"
libs_before="$(in_root dpkg-query -W -f='${Package}\n' | grep -c '^libpq5$' || true)"
check "libpq5 is not in the clean root" [ "$libs_before" = 0 ]
in_root apt-get update -qq
in_root apt-get install -y -qq "$DEB_IN" >"$WORK/tmp/install.log" 2>&1 || { cat "$WORK/tmp/install.log"; exit 1; }
check "installed version $VERSION" [ "$(in_root dpkg-query -W -f='${Status} ${Version}' importer)" = "install ok installed $VERSION" ]

step "dependencies"
depends="$(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | awk '{ print $1 }')"
for p in adduser libc6 libstdc++6 libpq5 libssl3 libyaml-cpp0.7 libre2-9 libzip4 libexpat1 libgsf-1-114 \
  libutf8proc2 libuuid1 libcpp-httplib0.11 libfmt9 libprometheus-cpp-core1.0; do
  check "Depends names $p" grep -qxF "$p" <<<"$depends"
  check "$p installed" [ "$(in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ]
done
# A virtual package: libspdlog1.10 provides it.
check "Depends names libspdlog1.10-fmt9" grep -qxF libspdlog1.10-fmt9 <<<"$depends"
check "libspdlog1.10 installed" [ "$(in_root dpkg-query -W -f='${Status}' libspdlog1.10 2>/dev/null)" = "install ok installed" ]
ldd_out="$(in_root ldd /usr/sbin/importer 2>&1 || true)"
missing_libs="$(grep 'not found' <<<"$ldd_out" || true)"
check "/usr/sbin/importer links libpq from the root" grep -q 'libpq\.so\.5 => /' <<<"$ldd_out"
check "every library of /usr/sbin/importer resolves${missing_libs:+: $missing_libs}" [ -z "$missing_libs" ]

step "files"
expected="/etc/quarn/ds.yaml
/etc/quarn/tessal-service.yaml
/lib/systemd/system/importer.service
/usr/sbin/importer
/usr/share/doc/importer/README.md
/usr/share/importer/openapi.json"
actual="$(in_root sh -c 'dpkg -L importer | while read -r f; do [ -d "$f" ] || echo "$f"; done' | sort)"
check "the package holds exactly its files" [ "$actual" = "$expected" ]
[ "$actual" = "$expected" ] || diff <(echo "$expected") <(echo "$actual") || true
stripped() {  # an ELF file without symbol table or debug information
  local sections
  sections="$(readelf -S "$1")" || return 1
  grep -q '\.text' <<<"$sections" && ! grep -Eq '\.(symtab|debug_info)' <<<"$sections"
}
check "/usr/sbin/importer is stripped" stripped "$WORK/usr/sbin/importer"
check "openapi.json is the API description" cmp -s "$ROOT_DIR/api/openapi.json" "$WORK/usr/share/importer/openapi.json"

step "user and folders"
pw="$(in_root getent passwd importer || true)"
IFS=: read -r _ _ uid gid _ home shell <<<"$pw"
check "user importer exists ($pw)" [ -n "$pw" ]
check "user importer is a system user" [ "${uid:-1000}" -lt 1000 ]
check "user importer has no login shell" [ "$shell" = /usr/sbin/nologin ]
check "user importer's home is /var/lib/importer" [ "$home" = /var/lib/importer ]
check "group importer exists" in_root getent group importer
for d in /var/lib/importer /var/lib/importer/errors /var/lib/importer/uploads; do
  check "$d is importer's, 750" [ "$(in_root stat -c '%U:%G %a' "$d")" = "importer:importer 750" ]
done

step "conffiles"
conffiles="$(in_root dpkg-query -W -f='${Conffiles}\n' importer | awk 'NF { print $1 }' | sort)"
check "both settings files are conffiles" [ "$conffiles" = "$(printf '/etc/quarn/ds.yaml\n/etc/quarn/tessal-service.yaml')" ]
for f in /etc/quarn/ds.yaml /etc/quarn/tessal-service.yaml; do
  check "$f is root:importer 640" [ "$(in_root stat -c '%U:%G %a' "$f")" = "root:importer 640" ]
done

step "not started before it is configured"
check "installation reloads systemd (the stand-in is reached)" grep -q 'daemon-reload' "$WORK/var/log/systemctl-calls"
check "installation neither starts nor enables the service" [ -z "$(calls)" ]
check "installation does not enable the unit" [ ! -e "$WORK/etc/systemd/system/multi-user.target.wants/importer.service" ]
set +e
out="$(in_root setpriv --reuid=importer --regid=importer --init-groups /usr/sbin/importer 2>&1)"
rc=$?
set -e
check "the sample settings stop the binary at start (exit $rc)" [ "$rc" = 1 ]
check "with the message that the database section is missing" grep -q "cannot find ds config for 'sms_master'" <<<"$out"

# --- Run as the service user -------------------------------------------------------------------
"$PG" start
"$PG" createdb "$DB" >/dev/null 2>&1
PGPORT="$("$PG" port)"
HTTP_PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# The operator's edits: the database section filled in, another port.
cat >>"$WORK/etc/quarn/ds.yaml" <<YAML

sms_master:
  host: 127.0.0.1
  port: $PGPORT
  user: postgres
  password: ""
  database: $DB
YAML
sed -i "s/^HTTP_PORT: .*/HTTP_PORT: \"$HTTP_PORT\"/" "$WORK/etc/quarn/tessal-service.yaml"
sum_edited="$(cat "$WORK/etc/quarn/ds.yaml" "$WORK/etc/quarn/tessal-service.yaml" | md5sum)"

run_service() {  # run_service LOG: starts the installed binary as importer, waits for /health
  local log="$1" i code=""
  # setpriv execs the binary in its place: SERVICE_PID is the service's own process.
  chroot "$WORK" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    setpriv --reuid=importer --regid=importer --init-groups --no-new-privs /usr/sbin/importer \
    >"$log" 2>&1 &
  SERVICE_PID=$!
  for i in $(seq 1 600); do
    code="$(curl -s -o "$log.health" -w '%{http_code}' "http://127.0.0.1:$HTTP_PORT/health" || true)"
    [ "$code" = 200 ] && break
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  check "/health answers 200" [ "$code" = 200 ]
  check "/health: status ok" grep -q '"status":"ok"' "$log.health"
  check "/health: database reachable" grep -q '"database_reachable":true' "$log.health"
  check "/health: version $VERSION" grep -q "\"version\":\"${VERSION%%+*}\"" "$log.health"
  check "the service runs as importer" [ "$(awk '/^Uid:/ { print $2 }' "/proc/$SERVICE_PID/status" 2>/dev/null)" = "$uid" ]
}
stop_service() {  # stop_service LOG: SIGTERM, then the exit status must be 0
  local log="$1" rc i
  kill -TERM "$SERVICE_PID" 2>/dev/null || true
  # A guard against a hang only (the service ends in well under a second here).
  for i in $(seq 1 1200); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
  set +e; wait "$SERVICE_PID"; rc=$?; set -e
  SERVICE_PID=""
  check "SIGTERM: the service exits with status 0 (was $rc)" [ "$rc" = 0 ]
  check "its log went to standard output" grep -q "Listening on 0.0.0.0:$HTTP_PORT" "$log"
}

step "run as importer against $DB ($(elapsed))"
run_service "$WORK/tmp/run1.log"
stop_service "$WORK/tmp/run1.log"
# Files the service left: they survive an upgrade and go with a purge.
echo kept >"$WORK/var/lib/importer/errors/import_0.errors"

# --- Upgrade over itself -----------------------------------------------------------------------
step "upgrade to $VERSION+test1 ($(elapsed))"
UP="$WORK/tmp/up"
dpkg-deb -R "$DEB" "$UP"
sed -i "s/^Version: .*/Version: $VERSION+test1/" "$UP/DEBIAN/control"
dpkg-deb -b --root-owner-group "$UP" "$WORK/tmp/importer_${VERSION}+test1_amd64.deb" >/dev/null
rm -rf "$UP"
: >"$WORK/var/log/systemctl-calls"
in_root apt-get install -y -qq "/tmp/importer_${VERSION}+test1_amd64.deb" >"$WORK/tmp/upgrade.log" 2>&1 ||
  { cat "$WORK/tmp/upgrade.log"; exit 1; }
check "upgraded to $VERSION+test1" [ "$(in_root dpkg-query -W -f='${Version}' importer)" = "$VERSION+test1" ]
check "the edited settings are kept" [ "$(cat "$WORK/etc/quarn/ds.yaml" "$WORK/etc/quarn/tessal-service.yaml" | md5sum)" = "$sum_edited" ]
check "no .dpkg-new or .dpkg-dist beside them" [ -z "$(ls "$WORK/etc/quarn" | grep -v '\.yaml$' || true)" ]
check "ds.yaml is still root:importer 640" [ "$(in_root stat -c '%U:%G %a' /etc/quarn/ds.yaml)" = "root:importer 640" ]
check "the error files are kept" [ -f "$WORK/var/lib/importer/errors/import_0.errors" ]
check "the upgrade restarts a running service (try-restart)" grep -qx 'try-restart importer.service' <<<"$(calls)"
check "and does not start a stopped one" [ -z "$(calls | grep -E '^(start|restart|enable)' || true)" ]
run_service "$WORK/tmp/run2.log"
stop_service "$WORK/tmp/run2.log"

# --- Remove and purge --------------------------------------------------------------------------
step "remove ($(elapsed))"
: >"$WORK/var/log/systemctl-calls"
in_root apt-get remove -y -qq importer >"$WORK/tmp/remove.log" 2>&1 || { cat "$WORK/tmp/remove.log"; exit 1; }
check "removal stops the service" grep -qx 'stop importer.service' <<<"$(calls)"
check "the binary and the unit are gone" [ ! -e "$WORK/usr/sbin/importer" -a ! -e "$WORK/$UNIT" ]
check "the settings stay" [ -f "$WORK/etc/quarn/ds.yaml" -a -f "$WORK/etc/quarn/tessal-service.yaml" ]
check "package state: config-files" [ "$(in_root dpkg-query -W -f='${Status}' importer)" = "deinstall ok config-files" ]
check "the user stays" in_root getent passwd importer

step "purge ($(elapsed))"
in_root apt-get purge -y -qq importer >"$WORK/tmp/purge.log" 2>&1 || { cat "$WORK/tmp/purge.log"; exit 1; }
check "the settings are gone" [ ! -e "$WORK/etc/quarn" ]
check "the user is gone" sh -c "! chroot '$WORK' getent passwd importer >/dev/null"
check "the group is gone" sh -c "! chroot '$WORK' getent group importer >/dev/null"
check "the state folders are gone" [ ! -e "$WORK/var/lib/importer" ]
check "dpkg knows the package no more" sh -c "! chroot '$WORK' dpkg-query -W importer >/dev/null 2>&1"

step "done in $(elapsed): $FAILS failure(s)"
[ "$FAILS" -eq 0 ]
