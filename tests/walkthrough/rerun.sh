#!/usr/bin/env bash
# A first `scripts/run.sh sqlqueue` with a QUV_RUN_DATABASE_URL that cannot be prepared, then a
# second with one that can (ENGINE: a SQLite file, or a fresh database of the cluster of
# QUV_TEST_PG_URL), in the same run folder: the first refuses and names the database;
# the second puts the program on its database (the service's row is there, its settings name
# it), and the run's key file is its own (mode 0600) and named to the program, which logs no
# use of the built-in key. Then try.sh, once the program is stopped, says that nothing runs.
#   usage: rerun.sh SOURCE-DIR BUILD-DIR [sqlite|postgresql]
set -euo pipefail
# The program's control socket is in /var/tmp: as in walkthrough.sh, a tmpfs of the run's own
# there keeps a run of the same program elsewhere on the machine from refusing this start.
if [ "${QUV_WALK_NS:-}" != inside ] && [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  export QUV_WALK_NS=inside
  exec unshare --mount --propagation private bash -c 'mount -t tmpfs tmpfs /var/tmp && exec bash "$0" "$@"' "$0" "$@"
fi
SOURCE=$1
BUILD=$2
ENGINE=${3:-sqlite}
. "$SOURCE/scripts/runcommon.sh"
RUN=$(mktemp -d "${TMPDIR:-/tmp}/quv-rerun.XXXXXX")
export QUV_RUN_DIR="$RUN/run" QUV_RUN_NO_BUILD=1 QUV_BUILD_DIR="$BUILD"
PID=
status=0
problem() { echo "rerun: $*" >&2; status=1; }
PG_DB=
finish() {
  [ -z "$PID" ] || kill -KILL "$PID" 2>/dev/null || true
  rm -rf "$RUN"
  if [ -n "$PG_DB" ]; then
    psql -X -q -d "$QUV_TEST_PG_URL" -c "drop database if exists $PG_DB with (force)" >/dev/null 2>&1 || true
  fi
}
trap finish EXIT

# A folder that cannot hold the database (a file stands where its folder would be), or a
# server that is not there.
touch "$RUN/not-a-folder"
first="sqlite://$RUN/not-a-folder/service.db"
[ "$ENGINE" != postgresql ] || first="postgresql://quv:wrong@127.0.0.1:$(quv_free_port)/quvzarn"
if QUV_RUN_DATABASE_URL="$first" bash "$SOURCE/scripts/run.sh" sqlqueue > "$RUN/first.out" 2>&1; then
  problem "run.sh started on a database it could not prepare"
fi
grep -q "could not be prepared" "$RUN/first.out" \
  || problem "the first run did not say which database failed: $(tail -n 3 "$RUN/first.out")"

if [ "$ENGINE" = postgresql ]; then
  [ -n "${QUV_TEST_PG_URL:-}" ] || { echo "rerun: PostgreSQL wanted, QUV_TEST_PG_URL is not set" >&2; exit 1; }
  PG_DB="quv_rerun_$$_$RANDOM"
  psql -X -q -d "$QUV_TEST_PG_URL" -c "create database $PG_DB" >/dev/null
  export QUV_RUN_DATABASE_URL="${QUV_TEST_PG_URL%/*}/$PG_DB"
  sql() { psql -X -q -A -t -d "$QUV_RUN_DATABASE_URL" -c "$1" 2>&1; }
  named="^dbName = $PG_DB\$"
else
  export QUV_RUN_DATABASE_URL="sqlite://$RUN/run/data/second.db"
  sql() { sqlite3 -batch "$RUN/run/data/second.db" "$1" 2>&1; }
  named="^dbName = $RUN/run/data/second.db\$"
fi
setsid bash "$SOURCE/scripts/run.sh" sqlqueue > "$RUN/second.out" 2>&1 &
PID=$!
for _ in $(seq 1 600); do
  grep -q '^run: logs in' "$RUN/second.out" && break
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
grep -q '^run: logs in' "$RUN/second.out" || problem "the second run did not start: $(tail -n 5 "$RUN/second.out")"
row=$(sql "select status from quv_server_services where service = 'quvsqlqueueservice'" || true)
[ "$row" = 1 ] || problem "the program does not run on the second URL's database (its row: \"$row\")"
grep -q "$named" "$RUN/run/settings/quvservices.ini" \
  || problem "the settings do not name the second database"
key="$RUN/run/data/quvcrypt.key"
[ -f "$key" ] && [ "$(stat -c %a "$key")" = 600 ] || problem "no key file of mode 0600 at $key"
tr '\0' '\n' < "/proc/$PID/environ" | grep -qx "QUV_CRYPT_KEY_FILE=$key" || problem "the program was not pointed at $key"
kill -TERM "$PID" 2>/dev/null || true
wait "$PID" 2>/dev/null || true
PID=
if grep -r -l "the built-in key is used" "$RUN/run" >&2; then
  problem "a log of the run says that the built-in key is used"
fi
# Nothing runs now: try.sh says so instead of reading an old log.
if bash "$SOURCE/scripts/try.sh" sqlqueue > "$RUN/try.out" 2>&1; then
  problem "try.sh passed with no program running"
fi
grep -q "no quvsqlqueueservice runs on" "$RUN/try.out" || problem "try.sh did not say that nothing runs: $(cat "$RUN/try.out")"
[ "$status" -eq 0 ] || { echo "== first run:"; cat "$RUN/first.out"; echo "== second run:"; cat "$RUN/second.out"; } >&2
exit "$status"
