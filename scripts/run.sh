#!/usr/bin/env bash
# Builds everything (scripts/build.sh, after scripts/install-deps.sh has installed what is
# missing) and runs the main job in the foreground on SQLite, with everything it reads and
# writes kept under ./run/:
#   run/settings/quvservices.ini            common settings: the SQLite database run/data/service.db (every
#                                           table the programs read is made in it before each start), the
#                                           translations of the build (build/translations)
#   run/settings/quvmessengerservice.ini    per-service settings (logLevel, logDeleteDays, env entries, ...)
#   run/xdg/QuvZarn/Server.conf             system settings naming the data folder run/data
#   run/data/quvmessengerservice/           data folder: log/ with the run's log files, the lock file
#   run/messages/                           the messenger's message folders
#   run/settings/quvautomation.ini          the automation program's settings (the same database,
#                                           folders under run/data/automation/), for the scheduler's
#                                           children and for runs by hand
#   run/data/quvschedulerservice/           the scheduler's data folder: log/, schedulerlog/ (child logs), report/
#   run/settings/quvwsservice.ini           the web-services program: HTTP port 8088, back ends from this build
#   run/data/quvwsservice/                  its data folder: log/, wslog/ (back-end logs)
#   run/settings/quvmobileservice.ini       the mobile gateway: HTTP port 8080, a random proxyPassword,
#                                           no HTTPS; its workers (quvmobile) are looked for beside it
#   run/data/quvmobileservice/              its data folder: log/, mobilelog/ (worker logs)
#   run/settings/quvexchangeservice.ini     the exchange service: without protocolsCount, the demonstration
#                                           protocols "demohttp" (HTTP, port 8090) and "demoraw" (raw, port
#                                           8091) of the project scripts/demo/exchange, which is stored in
#                                           the database; workers: this build's quvautomation4
#   run/data/quvexchangeservice/            its data folder: log/, exchangelog/ (worker logs)
#   run/settings/docservices.credentials    "docservices": the demo user's "demo:<password>" (random, mode 0600)
#   run/settings/quvsqlqueueservice.ini     the SQL queue: statements posted to its internal port run on run/data/service.db
#   run/data/quvsqlqueueservice/            its data folder: log/
# A first argument that does not begin with "-" names the program; without one the messenger
# (build/bin/quvmessengerservice) runs: `-e` in the foreground, `-home` pointing at run/settings.
# Existing settings files are left as they are, except that a per-service file without
# "messagingFolder" gets that key, so that the message folders stay under run/.
# Ctrl-C ends it without its stop, so the next start turns that run's log into a ".crash" file.
# QUV_RUN_DIR names another folder than ./run/; QUV_RUN_NO_BUILD=1 uses the build as it is
# (scripts/try.sh's test runs it so); QUV_WS_PORT, QUV_MOBILE_PORT, QUV_EXCHANGE_HTTP_PORT and
# QUV_EXCHANGE_RAW_PORT give the ports that a first start writes into the settings.
#   usage: scripts/run.sh [PROGRAM] [more program options]
set -euo pipefail
PROGRAM=messenger
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  PROGRAM=$1
  shift
fi
case "$PROGRAM" in
  messenger) SERVICE_ID=quvmessengerservice ;;
  scheduler) SERVICE_ID=quvschedulerservice ;;
  wsservice) SERVICE_ID=quvwsservice ;;
  mobile) SERVICE_ID=quvmobileservice ;;
  docservices) SERVICE_ID=quvautomation ;;
  exchange) SERVICE_ID=quvexchangeservice ;;
  sqlqueue) SERVICE_ID=quvsqlqueueservice ;;
  *) echo "run: unknown program \"$PROGRAM\" (known: messenger, scheduler, wsservice, mobile, docservices, exchange, sqlqueue)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR="${QUV_BUILD_DIR:-build}"
RUN="${QUV_RUN_DIR:-$ROOT/run}"

if [ "${QUV_RUN_NO_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh
fi

mkdir -p "$RUN/settings" "$RUN/data" "$RUN/xdg/QuvZarn"
# QUV_RUN_DATABASE_URL (postgresql://user:password@host:port/name) puts a first run on that
# PostgreSQL database instead of run/data/service.db.
DB_URL="${QUV_RUN_DATABASE_URL:-sqlite://$RUN/data/service.db}"
# The connection keys of a settings file for that URL.
connection_settings() {
  python3 - "$DB_URL" <<'PY'
import sys
from urllib.parse import urlsplit, unquote
url = urlsplit(sys.argv[1])
print("companiesCount = 1\nconnectionName = Services\nconnectionId = Services")
if url.scheme == "sqlite":
    print("dbType = sqlite\ndbName = " + unquote(url.path))
else:
    print("dbType = postgresql\nhost = %s\nport = %d\ndbName = %s\nusername = %s\npassword = %s"
          % (url.hostname, url.port or 5432, unquote(url.path[1:]), unquote(url.username or ""),
             unquote(url.password or "")))
PY
}
if [ ! -f "$RUN/settings/quvservices.ini" ]; then
  (umask 077 && { connection_settings; echo "language = en"; } > "$RUN/settings/quvservices.ini")
fi
# The translations of this build (quv4_en.qm, built from the English texts beside the keys in
# the code): appended once, so that the file keeps every other line.
if ! grep -Eq '^[[:space:]]*translationsPath[[:space:]]*=' "$RUN/settings/quvservices.ini"; then
  [ -z "$(tail -c 1 "$RUN/settings/quvservices.ini")" ] || printf '\n' >> "$RUN/settings/quvservices.ini"
  printf 'translationsPath = %s\n' "$(cd "$BUILD_DIR" && pwd)/translations" >> "$RUN/settings/quvservices.ini"
fi
# Every table that the programs read and do not make themselves, from the definitions in their
# code, so that a first start finds them; tables already there keep their rows.
DB_TYPE=$(sed -n 's/^[[:space:]]*dbType[[:space:]]*=[[:space:]]*//p' "$RUN/settings/quvservices.ini" | tail -n 1)
DB_NAME=$(sed -n 's/^[[:space:]]*dbName[[:space:]]*=[[:space:]]*//p' "$RUN/settings/quvservices.ini" | tail -n 1)
if [ "$DB_TYPE" = sqlite ] && [ -n "$DB_NAME" ]; then
  mkdir -p "$(dirname "$DB_NAME")"
  DB_URL="sqlite://$DB_NAME"
elif [ -z "${QUV_RUN_DATABASE_URL:-}" ]; then
  # A database of the settings' own that this script cannot name: it is left as it is.
  DB_URL=
fi
if [ -n "$DB_URL" ]; then
  # The URL goes in the environment, not on a command line that every user can read.
  QUV_DATABASE_URL="$DB_URL" "$BUILD_DIR/bin/quvpreparedatabase" - >/dev/null
fi
# The automation program that the scheduler starts reads the same database; by hand:
#   build/bin/quvautomation -ini run/settings/quvautomation.ini -testconnection
AUTOMATION="$RUN/data/automation"
if [ ! -f "$RUN/settings/quvautomation.ini" ]; then
  mkdir -p "$AUTOMATION/log"
  (umask 077 && connection_settings > "$RUN/settings/quvautomation.ini")
  cat >> "$RUN/settings/quvautomation.ini" <<INI
logFolder = $AUTOMATION/log
logLevel = Debug
indir = $AUTOMATION/in
outdir = $AUTOMATION/out
tempdir = $AUTOMATION/temp
errordir = $AUTOMATION/error
reportdir = $AUTOMATION/reports
backupdir = $AUTOMATION/backup
keepReportsNum = 20
INI
fi
if [ "$PROGRAM" = docservices ] || [ "$PROGRAM" = wsservice ]; then
  # The document web services of the demo type, served by the automation program itself
  # (docservices) or by the web-services program's back ends (wsservice); callers use the demo
  # user's credentials (HTTP Basic). The password goes to the demo program on its standard
  # input, never on a command line.
  CREDENTIALS="$RUN/settings/docservices.credentials"
  if [ ! -f "$CREDENTIALS" ]; then
    (umask 077 && printf 'demo:%s\n' "$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')" > "$CREDENTIALS")
  fi
  mkdir -p "$AUTOMATION/log"
  [ -n "$DB_URL" ] || { echo "run: the demonstration needs the database's URL in QUV_RUN_DATABASE_URL" >&2; exit 1; }
  if ! cut -d: -f2- "$CREDENTIALS" | QUV_DATABASE_URL="$DB_URL" "$BUILD_DIR/bin/quvdocservicesdemo" - \
      > "$AUTOMATION/log/docservicesdemo.log" 2>&1; then
    tail -n 5 "$AUTOMATION/log/docservicesdemo.log" >&2
    exit 1
  fi
fi
if [ "$PROGRAM" = docservices ]; then
  # The automation program serves them on a free port (or QUV_DOCSERVICES_PORT).
  PORT=${QUV_DOCSERVICES_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')}
  BASE="http://127.0.0.1:$PORT/QUV_ZARN_Invoice_DEMO"
  echo "run: quvautomation serves the document web services on port $PORT"
  echo "run: REST $BASE/documents , WSDL $BASE?wsdl , OpenAPI $BASE/openapi.json"
  echo "run: HTTP Basic credentials in $CREDENTIALS; logs in $AUTOMATION/log (Ctrl-C to end)"
  export TMPDIR="$RUN"
  exec "$BUILD_DIR/bin/quvautomation" -ini "$RUN/settings/quvautomation.ini" -servescript -scriptsoapport "$PORT" \
    -scriptsoapskipssl "$@"
fi
SERVICE_INI="$RUN/settings/$SERVICE_ID.ini"
if [ "$PROGRAM" = mobile ] && [ ! -f "$SERVICE_INI" ]; then
  # The SQL-proxy password is required; a random one serves a local run.
  (umask 077 && printf 'logLevel = Debug\nmobileHttpPort = %s\nproxyPassword = %s\n' "${QUV_MOBILE_PORT:-8080}" \
    "$(head -c 24 /dev/urandom | base64)" > "$SERVICE_INI")
fi
[ -f "$SERVICE_INI" ] || printf 'logLevel = Debug\n' > "$SERVICE_INI"
if [ "$PROGRAM" = wsservice ] && ! grep -Eq '^[[:space:]]*wsHttpPort[[:space:]]*=' "$SERVICE_INI"; then
  [ -z "$(tail -c 1 "$SERVICE_INI")" ] || printf '\n' >> "$SERVICE_INI"
  printf 'wsHttpPort = %s\n' "${QUV_WS_PORT:-8088}" >> "$SERVICE_INI"
fi
if [ "$PROGRAM" = mobile ]; then
  printf '[General]\nDataDir=%s\n' "$RUN/data" > "$RUN/xdg/QuvZarn/Server.conf"
  export XDG_CONFIG_DIRS="$RUN/xdg${XDG_CONFIG_DIRS:+:$XDG_CONFIG_DIRS}"
  export TMPDIR="$RUN"
  HTTP=$(sed -n 's/^[[:space:]]*mobileHttpPort[[:space:]]*=[[:space:]]*//p' "$SERVICE_INI" | tail -n 1)
  DATA="$RUN/data/$SERVICE_ID"
  echo "run: $SERVICE_ID, internal port 7000 (or the next free one; the log names the port in use)"
  echo "run: open http://127.0.0.1:${HTTP:-8080}/ ; logs in $DATA/log, worker logs in $DATA/mobilelog (Ctrl-C to end)"
  exec "$BUILD_DIR/bin/$SERVICE_ID" -e -home "$RUN/settings" "$@"
fi
if [ "$PROGRAM" = sqlqueue ]; then
  # The queue answers on its internal port, the configured one or the next free one: the port in
  # use is read from this run's log and printed, so that statements can be posted to it.
  printf '[General]\nDataDir=%s\n' "$RUN/data" > "$RUN/xdg/QuvZarn/Server.conf"
  export XDG_CONFIG_DIRS="$RUN/xdg${XDG_CONFIG_DIRS:+:$XDG_CONFIG_DIRS}"
  export TMPDIR="$RUN"
  LOGS="$RUN/data/$SERVICE_ID/log"
  "$BUILD_DIR/bin/$SERVICE_ID" -e -home "$RUN/settings" "$@" &
  QUEUE_PID=$!
  # Ctrl-C reaches the script; the program gets its stop, so nothing accepted is lost.
  trap 'kill -TERM "$QUEUE_PID" 2>/dev/null || true' INT TERM
  PORT=
  for _ in $(seq 1 300); do
    PORT=$(grep -h "\[$QUEUE_PID\] SqlQueueService::start: listening on internal port" "$LOGS"/*.log 2>/dev/null \
      | sed -n 's/.*listening on internal port \([0-9]*\).*/\1/p' | tail -n 1 || true)
    [ -n "$PORT" ] || ! kill -0 "$QUEUE_PID" 2>/dev/null || { sleep 0.1; continue; }
    break
  done
  if [ -n "$PORT" ]; then
    echo "run: $SERVICE_ID, internal port $PORT; logs in $LOGS (Ctrl-C to end)"
    echo "run: post statements, one a line, e.g. curl --data-binary \$'create table t(a int)\\ninsert into t values(1)\\n' http://127.0.0.1:$PORT/"
  fi
  set +e
  wait "$QUEUE_PID"
  STATUS=$?
  # A trapped signal ends the first wait early; the second one collects the program's exit.
  kill -0 "$QUEUE_PID" 2>/dev/null && { wait "$QUEUE_PID"; STATUS=$?; }
  exit "$STATUS"
fi
if [ "$PROGRAM" = scheduler ] || [ "$PROGRAM" = wsservice ] || [ "$PROGRAM" = exchange ]; then
  # The scheduler's children, the back ends and the exchange workers: the automation program of
  # this build (the script worker is looked for beside the scheduler). Appended once, so that
  # the file keeps every other line.
  COMMON_INI="$RUN/settings/quvservices.ini"
  if ! grep -Eq '^[[:space:]]*automationPath[[:space:]]*=' "$COMMON_INI"; then
    [ -z "$(tail -c 1 "$COMMON_INI")" ] || printf '\n' >> "$COMMON_INI"
    printf 'automationPath = %s\n' "$(cd "$BUILD_DIR" && pwd)/bin/quvautomation4" >> "$COMMON_INI"
  fi
  printf '[General]\nDataDir=%s\n' "$RUN/data" > "$RUN/xdg/QuvZarn/Server.conf"
  export XDG_CONFIG_DIRS="$RUN/xdg${XDG_CONFIG_DIRS:+:$XDG_CONFIG_DIRS}"
  export TMPDIR="$RUN"
  PORT=$(sed -n 's/^[[:space:]]*internalPort[[:space:]]*=[[:space:]]*//p' "$SERVICE_INI" | tail -n 1)
  DATA="$RUN/data/$SERVICE_ID"
  echo "run: $SERVICE_ID, internal port ${PORT:-7000} (or the next free one; the log names the port in use)"
  if [ "$PROGRAM" = exchange ] && ! grep -Eq '^[[:space:]]*protocolsCount[[:space:]]*=' "$SERVICE_INI"; then
    # The demonstration: the exchange project of scripts/demo/exchange serves "demohttp" over
    # HTTP on port 8090 and "demoraw" over raw connections on port 8091.
    [ -n "$DB_URL" ] || { echo "run: the demonstration needs the database's URL in QUV_RUN_DATABASE_URL" >&2; exit 1; }
    QUV_DATABASE_URL="$DB_URL" "$BUILD_DIR/bin/quvexchangedemo" - "$ROOT/scripts/demo/exchange" >/dev/null
    [ -z "$(tail -c 1 "$SERVICE_INI")" ] || printf '\n' >> "$SERVICE_INI"
    cat >> "$SERVICE_INI" <<INI
protocolsCount = 2
protocolsName0 = demohttp
protocolsPluginName0 = demoexchange
protocolsTransferType0 = http
protocolsPort0 = ${QUV_EXCHANGE_HTTP_PORT:-8090}
protocolsName1 = demoraw
protocolsPluginName1 = demoexchange
protocolsPort1 = ${QUV_EXCHANGE_RAW_PORT:-8091}
INI
  fi
  if [ "$PROGRAM" = exchange ]; then
    # One proxy per protocol of the ini file (protocolsCount, protocolsName0, protocolsPort0, ...).
    COUNT=$(sed -n 's/^[[:space:]]*protocolsCount[[:space:]]*=[[:space:]]*//p' "$SERVICE_INI" | tail -n 1)
    if ! [ "${COUNT:-0}" -ge 1 ] 2>/dev/null; then
      echo "run: no exchange protocol is configured (protocolsCount in $SERVICE_INI): the service runs without a proxy"
    else
      echo "run: $COUNT exchange protocol(s); ports: $(sed -n 's/^[[:space:]]*protocolsPort[0-9]*[[:space:]]*=[[:space:]]*//p' "$SERVICE_INI" | tr '\n' ' ')"
    fi
    echo "run: logs in $DATA/log, worker logs in $DATA/exchangelog (Ctrl-C to end)"
  elif [ "$PROGRAM" = wsservice ]; then
    HTTP=$(sed -n 's/^[[:space:]]*wsHttpPort[[:space:]]*=[[:space:]]*//p' "$SERVICE_INI" | tail -n 1)
    echo "run: web services on http://127.0.0.1:$HTTP/doc/ ; logs in $DATA/log, back-end logs in $DATA/wslog (Ctrl-C to end)"
  else
    echo "run: logs in $DATA/log, child logs in $DATA/schedulerlog, reports in $DATA/report (Ctrl-C to end)"
  fi
  exec "$BUILD_DIR/bin/$SERVICE_ID" -e -home "$RUN/settings" "$@"
fi
if ! grep -Eq '^[[:space:]]*messagingFolder[[:space:]]*=' "$SERVICE_INI"; then
  # Appended, so that the file keeps every other line as it was.
  [ -z "$(tail -c 1 "$SERVICE_INI")" ] || printf '\n' >> "$SERVICE_INI"
  printf 'messagingFolder = %s\n' "$RUN/messages" >> "$SERVICE_INI"
fi
# The data folder is a system setting; a folder of our own first in XDG_CONFIG_DIRS holds it.
printf '[General]\nDataDir=%s\n' "$RUN/data" > "$RUN/xdg/QuvZarn/Server.conf"
export XDG_CONFIG_DIRS="$RUN/xdg${XDG_CONFIG_DIRS:+:$XDG_CONFIG_DIRS}"
export TMPDIR="$RUN"

FOLDER=$(sed -n 's/^[[:space:]]*messagingFolder[[:space:]]*=[[:space:]]*//p' "$SERVICE_INI" | tail -n 1)
PORT=$(sed -n 's/^[[:space:]]*internalPort[[:space:]]*=[[:space:]]*//p' "$SERVICE_INI" | tail -n 1)
echo "run: $SERVICE_ID, internal port ${PORT:-7000} (or the next free one; the log names the port in use)"
echo "run: logs in $RUN/data/$SERVICE_ID/log, messages in $FOLDER (Ctrl-C to end)"
exec "$BUILD_DIR/bin/$SERVICE_ID" -e -home "$RUN/settings" "$@"
