#!/usr/bin/env bash
# Runs bench_statusreports.   usage: bench/statusreports.sh [REPORTS [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES (bench/cores.sh).
source bench/cores.sh
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_statusreports"
[ -x "$bin" ] || { echo "statusreports bench: $bin missing (run scripts/bench.sh statusreports)"; exit 1; }
on_clients "$bin" "$@"
