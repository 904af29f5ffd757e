#!/usr/bin/env bash
# The document web services on PostgreSQL against psql on the same cluster (bench_docservices):
#   1. 1,000 REST inserts of a 20-field document (one curl, one kept-alive connection) against
#      inserting the same rows with a prepared statement through psql (goal: within 15 times);
#   2. 1,000 REST queries by ExternId among 100,000 stored documents against the same indexed
#      SELECT prepared through psql (goal: within 3 times).
#   usage: bench/docservices.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES, a cluster started here on the server cores.
source bench/cores.sh
build="${QUV_BUILD_DIR:-build-release}"
program="$build/bench/bench_docservices"
[ -x "$program" ] || { echo "docservices bench: $program missing (run scripts/bench.sh docservices)"; exit 1; }
. bench/pgcluster.sh
pg_settings
on_clients "$program" "$@"
