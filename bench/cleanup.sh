#!/usr/bin/env bash
# Runs bench_cleanup on PostgreSQL: the cluster of QUV_TEST_PG_URL, or a throwaway one started
# here like scripts/test.sh does.   usage: bench/cleanup.sh [ROWS [KEEP [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES, a cluster started here on the server cores.
source bench/cores.sh
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_cleanup"
[ -x "$bin" ] || { echo "cleanup bench: $bin missing (run scripts/bench.sh cleanup)"; exit 1; }

. bench/pgcluster.sh
pg_settings
on_clients "$bin" "$@"
# The figures above are without durable commits; once more with them, on a cluster started here.
if pg_durable; then
  echo
  pg_settings
  on_clients "$bin" "$@"
fi
