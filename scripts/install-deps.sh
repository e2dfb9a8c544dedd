#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the local database need.
# Does nothing when every package is already present. `install-deps.sh deb` installs the tools
# of the package install test instead (make test-deb); `install-deps.sh bench` the libraries of
# the HTTP server comparison (bench/http_servers), which nothing else needs.
set -euo pipefail
if [ "${1:-}" = deb ]; then
PKGS=(dpkg-dev debootstrap systemd curl python3)
elif [ "${1:-}" = bench ]; then
PKGS=(libmicrohttpd-dev libboost-dev wrk curl python3)
else
PKGS=(
  build-essential g++ cmake ninja-build pkg-config clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libssl-dev libpq-dev libre2-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libutf8proc-dev
  libzip-dev libexpat1-dev libgsf-1-dev uuid-dev libxlsxwriter-dev prometheus-cpp-dev
  postgresql-15 postgresql-client-15 curl python3 zip openssl ca-certificates wrk
  dpkg-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  chromium
)
# The console's browser test (tests/browser): Debian's Chromium driven by playwright-core from
# npm, which never downloads a browser of its own. Node.js and npm come from Debian unless the
# machine already has them.
browser_modules() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  if [ ! -d "$dir/node_modules/playwright-core" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "installing the browser test's npm packages"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)
fi
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The package install test (deb) and the server comparison need none of the browser test's packages.
if [ "${1:-}" != deb ] && [ "${1:-}" != bench ]; then
  browser_modules
fi
