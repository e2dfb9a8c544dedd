#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the local database need.
# Does nothing when every package is already present.
set -euo pipefail
PKGS=(
  build-essential g++ cmake ninja-build pkg-config clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libssl-dev libpq-dev libre2-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libutf8proc-dev
  libzip-dev libexpat1-dev libgsf-1-dev uuid-dev libxlsxwriter-dev
  postgresql-15 postgresql-client-15 curl python3 zip openssl ca-certificates wrk
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
