#!/usr/bin/env bash
# Runs bench_dbinsert on SQLite and on PostgreSQL: the cluster of QUV_TEST_PG_URL, or a
# throwaway one started here like scripts/test.sh does.   usage: bench/dbinsert.sh [ROWS]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES, a cluster started here on the server cores.
source bench/cores.sh
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_dbinsert"
[ -x "$bin" ] || { echo "dbinsert bench: $bin missing (run scripts/bench.sh dbinsert)"; exit 1; }

. bench/pgcluster.sh
pg_settings
on_clients "$bin" "$@"
# The figures above are without durable commits; once more with them, on a cluster started here.
if pg_durable; then
  echo
  pg_settings
  on_clients "$bin" "$@"
fi
