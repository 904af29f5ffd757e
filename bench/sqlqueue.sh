#!/usr/bin/env bash
# Runs bench_sqlqueue against the SQL queue program of the Release build, on the cluster of
# QUV_TEST_PG_URL or a throwaway one started here like scripts/test.sh does (fsync off), then
# once more with durable commits on a cluster started here.
#   usage: bench/sqlqueue.sh [STATEMENTS [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES, a cluster started here on the server cores.
source bench/cores.sh
build="${QUV_BUILD_DIR:-build-release}"
bin="$build/bench/bench_sqlqueue"
program="$build/bin/quvsqlqueueservice"
for f in "$bin" "$program"; do
  [ -x "$f" ] || { echo "sqlqueue bench: $f missing (run scripts/bench.sh sqlqueue)"; exit 1; }
done

. bench/pgcluster.sh
status=0
pg_settings
on_clients "$bin" "$program" "$@" || status=1
if pg_durable; then
  echo
  pg_settings
  on_clients "$bin" "$program" "$@" || status=1
fi
exit "$status"
