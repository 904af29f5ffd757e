#!/usr/bin/env bash
# Runs bench_audittrail against the cluster of QUV_TEST_PG_URL, or a throwaway one started here
# like scripts/test.sh does.   usage: bench/audittrail.sh [ACTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES, a cluster started here on the server cores.
source bench/cores.sh
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_audittrail"
[ -x "$bin" ] || { echo "audittrail bench: $bin missing (run scripts/bench.sh audittrail)"; exit 1; }

. bench/pgcluster.sh
on_clients "$bin" "$@"
