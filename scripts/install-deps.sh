#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: runs apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  qtbase5-dev qtscript5-dev libqt5websockets5-dev libqt5sql5-sqlite libqt5sql5-psql qttools5-dev-tools qttools5-dev
  libquazip1-qt5-dev zlib1g-dev libbson-dev libxml2-dev libxml2-utils libssl-dev openssl libhttp-parser-dev
  libcurl4-openssl-dev curl unzip libqpdf-dev
  python3-zeep
  postgresql postgresql-client
  libpq-dev
  python3 python3-aiosmtpd python3-websockets util-linux iproute2 chromium netcat-openbsd sqlite3
  libqrencode-dev liboath-dev zbar-tools oathtool
  pebble lego
)
if [ "${QUV_BENCH:-}" = 1 ]; then
  PACKAGES+=(nginx wrk lighttpd)
  # The exchange benchmark's raw reference: nginx's stream proxy.
  PACKAGES+=(libnginx-mod-stream)
  # QUV_BENCH_LOAD's build-like load on the cores a benchmark leaves free.
  PACKAGES+=(stress-ng)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
