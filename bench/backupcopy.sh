#!/usr/bin/env bash
# Runs bench_backupcopy against the PostgreSQL cluster of QUV_TEST_PG_URL, or a throwaway one
# started here like scripts/test.sh does.
# usage: bench/backupcopy.sh [OBJECT_MB [COPY_ROWS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUV_BUILD_DIR:-build-release}"
bin="$build/bench/bench_backupcopy"
[ -x "$bin" ] || { echo "backupcopy bench: $bin missing (run scripts/bench.sh backupcopy)"; exit 1; }

. bench/pgcluster.sh
pg_settings
"$bin" "$@"
