#!/usr/bin/env bash
# Builds everything and runs every test, against a throwaway PostgreSQL cluster of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# The tests listen on loopback, some on fixed ports (the internal channel's 7000 and the next
# ones): in a network namespace of their own, with the cluster below, nothing else that runs on
# the machine (a scripts/run.sh beside them) holds those ports. The build runs outside it.
if [ "${QUV_TEST_NETNS:-}" != inside ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    export QUV_TEST_NETNS=inside
    exec unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$ROOT/scripts/test.sh" "$@"
  fi
  echo "test: no network namespace of its own (that needs root and unshare --net): the tests that take" \
    "fixed ports need them free on this machine"
fi

PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
PG_DIR=$(mktemp -d /tmp/quv-pg.XXXXXX)
chmod 755 "$PG_DIR"
PG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
RUN_AS=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres:postgres "$PG_DIR"
  RUN_AS=(runuser -u postgres --)
fi

stop_pg() {
  "${RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$PG_DIR"
}
trap stop_pg EXIT
# A killed run would otherwise leave its cluster running: bash skips the EXIT trap on a signal.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

"${RUN_AS[@]}" "$PG_BIN/initdb" -D "$PG_DIR/data" -A trust -U quv >/dev/null
# The password is needed by the tests that check a wrong password is refused; trust would accept any.
"${RUN_AS[@]}" bash -c "echo 'host all all 127.0.0.1/32 scram-sha-256' > '$PG_DIR/data/pg_hba.conf'; echo 'local all all trust' >> '$PG_DIR/data/pg_hba.conf'"
"${RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" \
  -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
  -l "$PG_DIR/log" -w start >/dev/null
"${RUN_AS[@]}" psql -h "$PG_DIR" -p "$PG_PORT" -U quv -d postgres -q -c "ALTER USER quv PASSWORD 'quvtest'" >/dev/null

export QUV_TEST_PG_URL="postgresql://quv:quvtest@127.0.0.1:$PG_PORT/postgres"
export QUV_TEST_PG_REQUIRED=1
export QUV_TEST_PG_SOCKET_DIR="$PG_DIR"
export QUV_TEST_PG_BIN="$PG_BIN"
export QUV_TEST_PG_DATA="$PG_DIR/data"

# Under ThreadSanitizer a race fails its test. Qt, glib and glibc are not instrumented: what
# they read and write themselves is never seen, nor the order their own locks give, so the
# copies, moves and frees they make through the sanitizer's hooks (Qt's posted-event lists, the
# buffers of its shared values) are not checked either (ignore_noninstrumented_modules); every
# access of ours still is. What else stays inside them goes to tests/tsan.supp.
if [ -n "${QUV_TSAN:-}" ]; then
  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$ROOT/tests/tsan.supp ${TSAN_OPTIONS:-}"
fi
set +e
(cd "${QUV_BUILD_DIR:-build}" && ctest --output-on-failure --parallel "$(nproc)" "$@")
status=$?
set -e
# A failed Qt test's output runs to thousands of debug lines; what failed, where, and how the test
# ended is repeated last, where a truncated log still shows it.
LOG="${QUV_BUILD_DIR:-build}/Testing/Temporary/LastTest.log"
if [ "$status" -ne 0 ] && [ -f "$LOG" ]; then
  echo "=== failures, from $LOG"
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; n = 0; delete kept; next }
    /^(FAIL!|XPASS|QFATAL|   Loc:|   Actual|   Expected|Totals:)/ { if (n < 60) kept[n++] = $0; next }
    /^Test / && !/^Test (Passed|time)/ { print "--- " name ": " $0; for (i = 0; i < n; i++) print kept[i] }
  ' "$LOG"
fi
exit $status
