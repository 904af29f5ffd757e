#!/usr/bin/env bash
# Runs bench_schedulepool with PostgreSQL: the cluster of QUV_TEST_PG_URL, or a throwaway one
# started here like scripts/test.sh does.   usage: bench/schedulepool.sh [RUNS [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_schedulepool"
[ -x "$bin" ] || { echo "schedulepool bench: $bin missing (run scripts/bench.sh schedulepool)"; exit 1; }
. bench/pgcluster.sh
pg_settings
"$bin" "$@"
