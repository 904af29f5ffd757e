#!/usr/bin/env bash
# Runs bench_schemaupdate on PostgreSQL: the cluster of QUV_TEST_PG_URL, or a throwaway one
# started here like scripts/test.sh does.   usage: bench/schemaupdate.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_schemaupdate"
[ -x "$bin" ] || { echo "schemaupdate bench: $bin missing (run scripts/bench.sh schemaupdate)"; exit 1; }

. bench/pgcluster.sh
pg_settings
"$bin" "$@"
