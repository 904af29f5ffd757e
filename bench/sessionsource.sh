#!/usr/bin/env bash
# Runs bench_sessionsource: the binary backup file on local disk, and the database sink on SQLite
# and on PostgreSQL (the cluster of QUV_TEST_PG_URL, or a throwaway one started here like
# scripts/test.sh does).   usage: bench/sessionsource.sh [FILE_ROWS [DB_ROWS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The program on the client cores of QUV_BENCH_CORES, a cluster started here on the server cores.
source bench/cores.sh
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_sessionsource"
[ -x "$bin" ] || { echo "sessionsource bench: $bin missing (run scripts/bench.sh sessionsource)"; exit 1; }

. bench/pgcluster.sh
pg_settings
on_clients "$bin" "$@"
