#!/usr/bin/env bash
# Runs a program as the README shows it: `scripts/run.sh PROGRAM` in a run folder of its own
# (free ports, this build), then `scripts/try.sh PROGRAM`, the README's commands, against it,
# then stops it as a user does: SIGINT to its process group (Ctrl-C in its terminal) or SIGTERM
# to the program (kill).
# Passes when every answer is what it must be; the stop ends the program with status 0 and
# its children with it; the service's row of quv_server_services says stopped, with a stop
# date, and no monitor row of the run is left; no lock file, control socket or channel socket
# is left behind; and the program's logs name no missing table, no translation file that could
# not be loaded and no answer that lost its status line.
# ENGINE postgresql puts the run on a fresh database of the cluster of QUV_TEST_PG_URL.
#   usage: walkthrough.sh SOURCE-DIR BUILD-DIR PROGRAM [sqlite|postgresql] [int|term]
set -euo pipefail
# The programs open their control sockets in /var/tmp: a folder of the run's own there (as root,
# a private mount namespace with tmpfs over it) keeps a run of the same program elsewhere on
# the machine from answering in this run's place.
if [ "${QUV_WALK_NS:-}" != inside ] && [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  export QUV_WALK_NS=inside
  exec unshare --mount --propagation private bash -c 'mount -t tmpfs tmpfs /var/tmp && exec bash "$0" "$@"' "$0" "$@"
fi
SOURCE=$1
BUILD=$2
PROGRAM=$3
ENGINE=${4:-sqlite}
SIGNAL=${5:-term}
. "$SOURCE/scripts/runcommon.sh"
SERVICE_ID=$(quv_service_id "$PROGRAM")
RUN=$(mktemp -d "${TMPDIR:-/tmp}/quv-walkthrough.XXXXXX")
PG_DB=
if [ "$ENGINE" = postgresql ]; then
  [ -n "${QUV_TEST_PG_URL:-}" ] || { echo "walkthrough: PostgreSQL wanted, QUV_TEST_PG_URL is not set" >&2; exit 1; }
  PG_DB="quv_walk_$$_$RANDOM"
  psql -X -q -d "$QUV_TEST_PG_URL" -c "create database $PG_DB" >/dev/null
  export QUV_RUN_DATABASE_URL="${QUV_TEST_PG_URL%/*}/$PG_DB"
fi
export QUV_RUN_DIR="$RUN/run" QUV_RUN_NO_BUILD=1 QUV_BUILD_DIR="$BUILD"
export QUV_WS_PORT=$(quv_free_port) QUV_MOBILE_PORT=$(quv_free_port) QUV_EXCHANGE_HTTP_PORT=$(quv_free_port)
export QUV_EXCHANGE_RAW_PORT=$(quv_free_port) QUV_SMTP_PORT=$(quv_free_port)
SERVICE_PID=
status=0
problem() { echo "walkthrough: $*" >&2; status=1; }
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
    kill -KILL -- "-$SERVICE_PID" 2>/dev/null || true
    wait_group 50 || true
  fi
  rm -rf "$RUN"
  if [ -n "$PG_DB" ]; then
    psql -X -q -d "$QUV_TEST_PG_URL" -c "drop database if exists $PG_DB with (force)" >/dev/null 2>&1 || true
  fi
}
trap finish EXIT

# A statement on the run's database; the first column of the rows.
sql() {
  if [ "$ENGINE" = postgresql ]; then
    psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$QUV_RUN_DATABASE_URL" -c "$1"
  else
    sqlite3 -batch "$RUN/run/data/service.db" "$1"
  fi
}

start_run() {
  # Not a group leader (no job control here), so setsid makes the group without a fork of its
  # own: the group's id is this pid, which the program takes over with exec.
  # A job of a script starts with SIGINT ignored, which a terminal's foreground program does
  # not: the default comes back for it.
  setsid env --default-signal=INT bash "$SOURCE/scripts/run.sh" "$PROGRAM" > "$RUN/run.out" 2>&1 &
  SERVICE_PID=$!
  # run.sh names the ports once the program has opened them and its start has ended.
  for _ in $(seq 1 1200); do
    grep -q -e '^run: logs in' -e '^run: quvautomation serves' "$RUN/run.out" && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  problem "run.sh $PROGRAM did not name the program's ports"
  return 1
}

# Stops the run as a user does and checks that it ended with its stop.
stop_run() {
  local code=0
  if [ "$SIGNAL" = int ]; then
    kill -INT -- "-$SERVICE_PID" 2>/dev/null || true
  else
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
  fi
  # The scheduler gives its children up to a minute to end.
  for _ in $(seq 1 900); do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SERVICE_PID" 2>/dev/null; then
    problem "$SERVICE_ID did not end within 90 s of SIG${SIGNAL^^}"
    kill -KILL -- "-$SERVICE_PID" 2>/dev/null || true
  fi
  wait "$SERVICE_PID" 2>/dev/null || code=$?
  # The automation program has no stop of its own: a signal ends it.
  [ "$code" -eq 0 ] || [ "$PROGRAM" = docservices ] || problem "$SERVICE_ID ended with status $code after SIG${SIGNAL^^} (0 after its stop)"
  # The program's children end on their own once it is gone (their pool's channel closes); one
  # that is still there a while later was left behind.
  if ! wait_group 100; then
    problem "$PROGRAM ended, and these of its processes still run 10 s later:"
    group_processes >&2
  fi
}

# What the stop must leave: the service marked stopped, no row of the run's monitor, no lock
# file, no control socket, no channel socket.
check_stopped() {
  local row sockets user display
  if [ "$PROGRAM" != docservices ]; then
    row=$(sql "select status || ' ' || coalesce(cast(stop_date as varchar), 'none') from quv_server_services where service = '$SERVICE_ID'")
    case "$row" in
      "0 none"|"") problem "quv_server_services after the stop: \"$row\" (status 0 and a stop date wanted)" ;;
      "0 "*) ;;
      *) problem "quv_server_services after the stop: \"$row\" (status 0 and a stop date wanted)" ;;
    esac
    row=$(sql "select count(*) from quv_cc_service_monitor where service = '$SERVICE_ID'")
    [ "$row" = 0 ] || problem "quv_cc_service_monitor keeps $row row(s) of $SERVICE_ID after a clean stop"
    [ ! -e "$RUN/run/data/$SERVICE_ID/$SERVICE_ID.lock" ] || problem "the lock file $SERVICE_ID.lock is left"
    display=$(grep -o "{\"$SERVICE_ID\", \"[^\"]*\"}" "$SOURCE/framework/service/quvservices.cpp" | sed 's/.*, "\(.*\)"}/\1/')
    user=$(id -un)
    display=$(printf '%s' "$display" | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9')
    [ -z "$display" ] || [ ! -e "/var/tmp/$display.$user" ] || problem "the control socket /var/tmp/$display.$user is left"
  fi
  sockets=$(find "$RUN/run" -type s 2>/dev/null)
  [ -z "$sockets" ] || problem "sockets left behind: $sockets"
}

check_logs() {
  local logs pattern
  logs=$(find "$RUN/run/data" "$RUN/run/tmp" -name '*.log' 2>/dev/null)
  for pattern in 'no such table' 'relation "[^"]*" does not exist' 'could not be loaded' 'Parameter count mismatch' \
      'HTTP/1\.1 0' 'the built-in key is used'; do
    if [ -n "$logs" ] && grep -H -E "$pattern" $logs >&2; then
      problem "the logs of $PROGRAM say \"$pattern\""
    fi
  done
  # Everything the run makes is under run/data and run/tmp.
  local top
  top=$(cd "$RUN/run" && ls -A | grep -v -x -e settings -e data -e tmp -e xdg || true)
  [ -z "$top" ] || problem "the run left at the top of its folder: $top"
}

if start_run; then
  bash "$SOURCE/scripts/try.sh" "$PROGRAM" || problem "try.sh $PROGRAM failed"
  stop_run
  check_stopped
else
  kill -KILL -- "-$SERVICE_PID" 2>/dev/null || true
fi
check_logs
if [ "$status" -ne 0 ]; then
  echo "== run.sh said:" >&2
  tail -n 30 "$RUN/run.out" >&2
  for f in $(find "$RUN/run/data" -name '*.log' 2>/dev/null); do echo "== $f" >&2; tail -n 15 "$f" >&2; done
fi
exit "$status"
