#!/usr/bin/env bash
# Runs bench_backup against the PostgreSQL cluster of QUV_TEST_PG_URL, or a throwaway one started
# here like scripts/test.sh does; our restore helper is linked beside the benchmark, where the
# engine looks for it.   usage: bench/backup.sh [OBJECT_ROWS [OTHER_ROWS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUV_BUILD_DIR:-build-release}"
bin="$build/bench/bench_backup"
[ -x "$bin" ] || { echo "backup bench: $bin missing (run scripts/bench.sh backup)"; exit 1; }
ln -sf "$(pwd)/$build/bin/quvdbpump" "$build/bench/quvdbpump"

. bench/pgcluster.sh
pg_settings
"$bin" "$@"
