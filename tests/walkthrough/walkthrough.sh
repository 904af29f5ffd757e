#!/usr/bin/env bash
# Runs a program as the README shows it: `scripts/run.sh PROGRAM` in a run folder of its own
# (free ports, this build), then `scripts/try.sh PROGRAM`, the README's commands, against it;
# a program that try.sh does not know is only started, on the database run.sh prepared.
# Passes when every answer is what it must be and the program's logs name no missing table,
# no translation file that could not be loaded and no answer that lost its status line.
# ENGINE postgresql puts the run on a fresh database of the cluster of QUV_TEST_PG_URL.
#   usage: walkthrough.sh SOURCE-DIR BUILD-DIR PROGRAM [sqlite|postgresql]
set -euo pipefail
SOURCE=$1
BUILD=$2
PROGRAM=$3
ENGINE=${4:-sqlite}
RUN=$(mktemp -d "${TMPDIR:-/tmp}/quv-walkthrough.XXXXXX")
PG_DB=
if [ "$ENGINE" = postgresql ]; then
  [ -n "${QUV_TEST_PG_URL:-}" ] || { echo "walkthrough: PostgreSQL wanted, QUV_TEST_PG_URL is not set" >&2; exit 1; }
  PG_DB="quv_walk_$$_$RANDOM"
  psql -X -q -d "$QUV_TEST_PG_URL" -c "create database $PG_DB" >/dev/null
  export QUV_RUN_DATABASE_URL="${QUV_TEST_PG_URL%/*}/$PG_DB"
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
export QUV_RUN_DIR="$RUN/run" QUV_RUN_NO_BUILD=1 QUV_BUILD_DIR="$BUILD"
export QUV_WS_PORT=$(free_port) QUV_MOBILE_PORT=$(free_port) QUV_EXCHANGE_HTTP_PORT=$(free_port) QUV_EXCHANGE_RAW_PORT=$(free_port)
export QUV_SMTP_PORT=$(free_port)
SERVICE_PID=
# run.sh runs in a process group of its own (it execs the program, which starts back ends and
# workers in that group): the run folder is removed only once nothing of the group is left,
# since a child that is still ending writes its log into it. An ended child that nobody has
# reaped yet (the machine's first process may take its time) writes nothing and does not count.
group_processes() { ps -e -o pgid=,pid=,stat=,etime=,args= | awk -v g="$SERVICE_PID" '$1 == g && $3 !~ /^Z/'; }
group_alive() { [ -n "$(group_processes)" ]; }
# Waits up to $1 tenths of a second for the group to end; true when it has.
wait_group() {
  for _ in $(seq 1 "$1"); do group_alive || return 0; sleep 0.1; done
  ! group_alive
}
finish() {
  if [ -n "$SERVICE_PID" ] && group_alive; then
    kill -TERM -- "-$SERVICE_PID" 2>/dev/null || true
    wait_group 300 || kill -KILL -- "-$SERVICE_PID" 2>/dev/null || true
    wait_group 50 || true
  fi
  rm -rf "$RUN"
  if [ -n "$PG_DB" ]; then
    psql -X -q -d "$QUV_TEST_PG_URL" -c "drop database if exists $PG_DB with (force)" >/dev/null 2>&1 || true
  fi
}
trap finish EXIT
# Not a group leader (no job control here), so setsid makes the group without a fork of its
# own: the group's id is this pid.
setsid bash "$SOURCE/scripts/run.sh" "$PROGRAM" > "$RUN/run.out" 2>&1 &
SERVICE_PID=$!
status=0
case "$PROGRAM" in
  wsservice|exchange|sqlqueue|scheduler|messenger|mobile) bash "$SOURCE/scripts/try.sh" "$PROGRAM" || status=$? ;;
  *)
    # A first start alone: the service's start has run to its end.
    status=1
    for _ in $(seq 1 600); do
      if grep -q -s "QUVServiceBase::afterStart: end" "$RUN"/run/data/*/log/*.log; then status=0; break; fi
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.1
    done
    ;;
esac
if [ "$status" -ne 0 ]; then
  echo "walkthrough: try.sh $PROGRAM failed ($status); run.sh said:" >&2
  tail -n 30 "$RUN/run.out" >&2
fi
kill -TERM "$SERVICE_PID" 2>/dev/null || true
wait "$SERVICE_PID" 2>/dev/null || true
# The program's children end on their own once it is gone (their pool's channel closes); one
# that is still there a while later was left behind.
if ! wait_group 100; then
  echo "walkthrough: $PROGRAM ended, and these of its processes still run 10 s later:" >&2
  group_processes >&2
  status=1
fi
logs=$(find "$RUN/run/data" -name '*.log' 2>/dev/null)
for pattern in 'no such table' 'relation "[^"]*" does not exist' 'could not be loaded' 'Parameter count mismatch' \
    'HTTP/1\.1 0'; do
  if [ -n "$logs" ] && grep -H -E "$pattern" $logs >&2; then
    echo "walkthrough: the logs of $PROGRAM say \"$pattern\"" >&2
    status=1
  fi
done
[ "$status" -ne 0 ] && [ -n "$logs" ] && for f in $logs; do echo "== $f" >&2; tail -n 15 "$f" >&2; done
exit "$status"
