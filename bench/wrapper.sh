#!/usr/bin/env bash
# Runs bench_wrapper (see bench/wrapper.cpp); GNU time reads each side's peak memory.
#   usage: bench/wrapper.sh [MB [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES (bench/cores.sh).
source bench/cores.sh
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_wrapper"
[ -x "$bin" ] || { echo "wrapper bench: $bin missing (run scripts/bench.sh wrapper)"; exit 1; }
if [ ! -x /usr/bin/time ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends time
fi
echo "reference: xmllint $(xmllint --version 2>&1 | head -n 1 | sed 's/.*version //'), --huge (the 50 MB text node is past its default limit)"
on_clients "$bin" "$@"
