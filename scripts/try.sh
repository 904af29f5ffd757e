#!/usr/bin/env bash
# Shows the main job of a program that `scripts/run.sh PROGRAM` runs in another terminal, with
# the commands the README gives: each command is printed, run, and its answer checked; the
# first answer that is not what the program must give ends the script with status 1.
# It talks to the process that runs on the run folder now, on the ports that process names in
# its log, and checks only what that process did after this script began.
#   usage: scripts/try.sh wsservice|exchange|sqlqueue|scheduler|messenger|mobile|docservices
# The run folder is run/ (QUV_RUN_DIR names another), the build build/ (QUV_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# shellcheck source=runcommon.sh
. "$ROOT/scripts/runcommon.sh"
RUN="${QUV_RUN_DIR:-$ROOT/run}"
BUILD="${QUV_BUILD_DIR:-build}"
NAME=${1:-}
USAGE="usage: scripts/try.sh wsservice|exchange|sqlqueue|scheduler|messenger|mobile|docservices"
case "$NAME" in
  wsservice|exchange|sqlqueue|scheduler|messenger|mobile|docservices) ;;
  *) echo "$USAGE" >&2; exit 2 ;;
esac
SERVICE_ID=$(quv_service_id "$NAME")
LOGS="$RUN/data/$SERVICE_ID/log"
# What this run adds is marked with this, so that nothing an earlier run left can pass for it.
MARK="$(date +%s)$$"

say() { printf '\n$ %s\n' "$*"; }
fail() { echo "try: $*" >&2; exit 1; }

# A setting of the run's ini files.
setting() {
  sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//p" "$RUN/settings/$1" 2>/dev/null | tail -n 1
}

PID=$(quv_program_pid "$RUN" "$SERVICE_ID" "$BUILD")
[ -n "$PID" ] || fail "no $SERVICE_ID runs on $RUN: start it with scripts/run.sh $NAME (in another terminal)"

# The port of a listener that the running process names in its log ("internal", "http",
# "protocol demohttp http", ...); a process that is still starting gets a minute.
listener() {
  local port=
  for _ in $(seq 1 600); do
    kill -0 "$PID" 2>/dev/null || fail "$SERVICE_ID (process $PID) ended; its log: $(quv_program_log "$LOGS" "$PID")"
    port=$(quv_listening "$LOGS" "$PID" | sed -n "s/^$* \([0-9][0-9]*\)$/\1/p" | tail -n 1)
    [ -z "$port" ] || break
    if quv_started "$LOGS" "$PID"; then
      fail "$SERVICE_ID (process $PID) started without naming a listener \"$*\"; its log: $(quv_program_log "$LOGS" "$PID")"
    fi
    sleep 0.1
  done
  [ -n "$port" ] || fail "$SERVICE_ID (process $PID) named no listener \"$*\" within a minute"
  printf '%s\n' "$port"
}

# Waits up to a minute for something to listen on a port.
wait_port() {
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

# The first output of a command that is not empty, tried for up to a minute: what the program
# writes may come a moment after its answer.
first_answer() {
  local out=
  for _ in $(seq 1 600); do
    out=$("$@" 2>/dev/null || true)
    [ -z "$out" ] || break
    sleep 0.1
  done
  printf '%s\n' "$out"
}

# A statement on the run's database, with the client a user has: the sqlite3 tool, or psql.
# Prints the first column of the rows.
sql() {
  local type url
  type=$(setting quvservices.ini dbType)
  if [ "$type" = sqlite ]; then
    command -v sqlite3 >/dev/null || fail "the sqlite3 tool is missing (scripts/install-deps.sh installs it)"
    sqlite3 -batch "$(setting quvservices.ini dbName)" "$1"
  else
    # The settings keep the password enciphered; the URL that the run was made with names it.
    url=${QUV_RUN_DATABASE_URL:-}
    [ -n "$url" ] || fail "the run is on PostgreSQL: QUV_RUN_DATABASE_URL must name its database, as for run.sh"
    PGPASSWORD=$(python3 -c 'import sys; from urllib.parse import urlsplit, unquote; print(unquote(urlsplit(sys.argv[1]).password or ""))' "$url") \
      psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$(printf '%s' "$url" | sed -E 's#^([a-z]+://[^:/@]*):[^@]*@#\1@#')" -c "$1"
  fi
}
sql_shown() {
  if [ "$(setting quvservices.ini dbType)" = sqlite ]; then echo "sqlite3 run/data/service.db"; else echo "psql"; fi
}

# An interpreter that has all of the modules named, the one on PATH first, then Debian's.
python_with() {
  local py
  for py in python3 /usr/bin/python3; do
    if command -v "$py" >/dev/null && "$py" -c "import $1" 2>/dev/null; then
      command -v "$py"
      return 0
    fi
  done
  fail "no python3 has the module(s) $1: scripts/install-deps.sh installs them (python3-${2:-$1})"
}

# The document web services of the demo type at BASE: insert, get, query, and a get over SOAP.
try_documents() {
  local base=$1 credentials answer id py
  credentials=$(cat "$RUN/settings/docservices.credentials")
  # A document of the demo type goes in ...
  say curl -s -u "demo:..." -H "Content-Type: application/json" --data-binary '{"Document": ...}' "$base/documents"
  answer=$(curl -s -u "$credentials" -H 'Content-Type: application/json' --data-binary \
    "{\"Document\": {\"FormName\": \"InvoiceForm\", \"ExternId\": \"TRY-$MARK\", \"Data\": {\"Amount\": 12, \"Customer\": \"ACME\"}}}" \
    "$base/documents")
  echo "$answer"
  id=$(printf '%s' "$answer" | python3 -c 'import json, sys; r = json.load(sys.stdin); assert r["Status"] == "OK", r; print(r["Id"])') \
    || fail "the insert did not answer OK"
  # ... and comes back out, with the status line and header lines the server built.
  say curl -s -i -u "demo:..." "$base/document/$id"
  answer=$(curl -s -i -u "$credentials" "$base/document/$id")
  echo "$answer"
  printf '%s' "$answer" | head -n 1 | grep -q '^HTTP/1.1 200' || fail "the get did not answer 200"
  printf '%s' "$answer" | grep -qi '^Content-Type: application/json' || fail "the get lost its header lines"
  printf '%s' "$answer" | grep -q "\"ExternId\": *\"TRY-$MARK\"" || fail "the get did not give the document back"
  say curl -s -u "demo:..." "$base/documents?ExternId=TRY-$MARK"
  answer=$(curl -s -u "$credentials" "$base/documents?ExternId=TRY-$MARK")
  echo "$answer"
  printf '%s' "$answer" | grep -q "$id" || fail "the query did not find the document"
  # The same document over SOAP, with the WSDL the server gives.
  py=$(python_with "zeep, requests" zeep)
  say "$py" -c "zeep: Get(Id=$id) on $base?wsdl"
  answer=$("$py" - "$base?wsdl" "$base" "$credentials" "$id" <<'PY'
import sys
import requests
import zeep
from zeep.transports import Transport
wsdl, address, credentials, doc_id = sys.argv[1:5]
session = requests.Session()
session.auth = tuple(credentials.split(":", 1))
client = zeep.Client(wsdl, transport=Transport(session=session))
service = client.create_service(next(iter(client.wsdl.bindings)), address)
document = service.Get(Id=doc_id)
print(document.ExternId, document.Data.Customer)
PY
  )
  echo "$answer"
  [ "$answer" = "TRY-$MARK ACME" ] || fail "the SOAP get did not give the document back"
}

try_wsservice() {
  local port answer
  port=$(listener http)
  wait_port "$port"
  try_documents "http://127.0.0.1:$port/QUV_ZARN_Invoice_DEMO"
  # The help pages stay the front end's own.
  say curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$port/doc/"
  answer=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/doc/")
  echo "$answer"
  [ "$answer" = 200 ] || fail "the help pages did not answer 200"
}

try_docservices() {
  local port=
  # The program names no port in its log: the port is the one its process listens on.
  for _ in $(seq 1 600); do
    kill -0 "$PID" 2>/dev/null || fail "quvautomation (process $PID) ended"
    port=$(ss -Hltnp 2>/dev/null | grep "pid=$PID," | awk '{print $4}' | sed 's/.*://' | head -n 1)
    [ -z "$port" ] || break
    sleep 0.1
  done
  [ -n "$port" ] || fail "quvautomation (process $PID) listens on no port"
  try_documents "http://127.0.0.1:$port/QUV_ZARN_Invoice_DEMO"
}

try_exchange() {
  local http raw answer
  http=$(listener protocol demohttp http)
  raw=$(listener protocol demoraw raw)
  wait_port "$http"
  wait_port "$raw"
  # A request of the "demohttp" protocol reaches the demonstration plug-in and its answer comes back.
  say curl -s -i --data-binary '<invoice/>' "http://127.0.0.1:$http/inbox"
  answer=$(curl -s -i --data-binary '<invoice/>' "http://127.0.0.1:$http/inbox")
  echo "$answer"
  printf '%s' "$answer" | head -n 1 | grep -q '^HTTP/1.1 200' || fail "the HTTP protocol did not answer 200"
  printf '%s' "$answer" | grep -q 'demoexchange: POST /inbox received 10 characters on demohttp' \
    || fail "the HTTP protocol's answer is not the plug-in's"
  # A line on a raw connection of the "demoraw" protocol is acknowledged by the plug-in.
  say "printf 'hello $MARK\\n' | nc -w 2 127.0.0.1 $raw"
  answer=$(printf 'hello %s\n' "$MARK" | nc -w 2 127.0.0.1 "$raw")
  echo "$answer"
  [ "$answer" = "ACK hello $MARK" ] || fail "the raw protocol's answer is not the plug-in's"
}

try_sqlqueue() {
  local port answer statements
  port=$(listener internal)
  wait_port "$port"
  # Statements one a line; the queue answers at once and runs them a second later in one batch.
  statements=$'create table if not exists try_queue(a bigint)\ninsert into try_queue values('"$MARK"$')\n'
  say curl -s --data-binary "\$'${statements//$'\n'/\\n}'" "http://127.0.0.1:$port/"
  curl -s --fail --data-binary "$statements" "http://127.0.0.1:$port/" || fail "the queue refused the statements"
  echo
  say "$(sql_shown)" "'select a from try_queue where a = $MARK'"
  answer=$(first_answer sql "select a from try_queue where a = $MARK")
  echo "$answer"
  [ "$answer" = "$MARK" ] || fail "the queued statements did not run"
}

try_scheduler() {
  local port answer entry="try-$MARK" insert
  port=$(listener internal)
  wait_port "$port"
  # A one-time certificate check by the automation program, due every second ...
  insert="insert into quv_scheduler_entries (id, type, schedule, onetime, metadata, created_at) values ('$entry', 2,
 '* * * * * *', 1, '{\"schedulerEntryServiceConectionId\":\"_common_\"}', CURRENT_TIMESTAMP)"
  say "$(sql_shown)" "\"$insert\""
  sql "$insert" || fail "the entry was not stored"
  # ... which the scheduler takes at its next start or at once with the command "refreshEntries".
  say curl -s -A automationclient --data-binary "'<PluginCommand version=\"2.1\" id=\"1\" cmd=\"refreshEntries\"/>'" "http://127.0.0.1:$port/"
  curl -s --fail -A automationclient --data-binary '<PluginCommand version="2.1" id="1" cmd="refreshEntries"/>' \
    "http://127.0.0.1:$port/" >/dev/null || fail "the scheduler refused the command"
  # The entry's id is new, so a row of it is this run's.
  say "$(sql_shown)" "\"select entry_id, status, log_file from quv_scheduler_history where entry_id = '$entry'\""
  answer=$(first_answer sql "select entry_id || ' ' || status || ' ' || log_file from quv_scheduler_history where entry_id = '$entry'")
  echo "$answer"
  [ -n "$answer" ] || fail "the run left no history row"
}

try_messenger() {
  local port smtp database sink answer py
  port=$(listener internal)
  wait_port "$port"
  # The account keeps the sink's port, and a messenger keeps an account as it first read it:
  # the port stays the same from one try to the next.
  smtp=${QUV_SMTP_PORT:-2525}
  if [ "$(setting quvservices.ini dbType)" = sqlite ]; then
    database="sqlite://$(setting quvservices.ini dbName)"
  else
    database=${QUV_RUN_DATABASE_URL:-}
    [ -n "$database" ] || fail "the run is on PostgreSQL: QUV_RUN_DATABASE_URL must name its database, as for run.sh"
  fi
  sink="$RUN/tmp/smtp-sink.txt"
  if (exec 3<>"/dev/tcp/127.0.0.1/$smtp") 2>/dev/null; then
    fail "port $smtp is taken (an SMTP sink of an earlier try?); end what holds it, or name another in QUV_SMTP_PORT"
  fi
  # A local SMTP sink that prints every mail it takes, with an interpreter that has aiosmtpd.
  py=$(python_with aiosmtpd)
  say "$py" -m aiosmtpd -n -l "127.0.0.1:$smtp" "> run/tmp/smtp-sink.txt &"
  "$py" -m aiosmtpd -n -l "127.0.0.1:$smtp" > "$sink" 2>&1 &
  SINK_PID=$!
  trap 'kill "$SINK_PID" 2>/dev/null || true' EXIT
  wait_port "$smtp"
  kill -0 "$SINK_PID" 2>/dev/null || fail "the SMTP sink did not start: $(cat "$sink")"
  # The messaging account "demo" (stored as "messaging|demo"): the built-in e-mail plug-in on that server.
  say QUV_DATABASE_URL="$(quv_mask_url "$database")" "$BUILD/bin/quvpreparedatabase" - -mailaccount demo "127.0.0.1:$smtp" \
    "'Quv Zarn <quv@localhost>'"
  QUV_DATABASE_URL="$database" "$BUILD/bin/quvpreparedatabase" - -mailaccount demo "127.0.0.1:$smtp" \
    'Quv Zarn <quv@localhost>' > "$RUN/tmp/try-mailaccount.log" 2>&1 \
    || { tail -n 5 "$RUN/tmp/try-mailaccount.log" >&2; fail "the messaging account was not stored"; }
  # A mail through that account, in the command "sendMail" as a client writes it.
  say "$BUILD/bin/quvpreparedatabase" -mailcommand demo demo@localhost "'Try the messenger $MARK'" "'<p>Hello</p>'" \
    "| curl -s -A automationclient --data-binary @- http://127.0.0.1:$port/"
  answer=$("$BUILD/bin/quvpreparedatabase" -mailcommand demo demo@localhost "Try the messenger $MARK" '<p>Hello</p>' \
    2>/dev/null | curl -s --fail -A automationclient --data-binary @- "http://127.0.0.1:$port/") \
    || fail "the messenger refused the command"
  echo "$answer"
  # The messenger sends it at once and answers whether the server took it.
  printf '%s' "$answer" | tr -d '\n ' | grep -q '<Parameterkey="ok"><valuetype="bool">true</value>' \
    || fail "the messenger did not send the mail"
  say grep "'^Subject:'" run/tmp/smtp-sink.txt
  answer=$(first_answer grep -a "^Subject: Try the messenger $MARK" "$sink")
  echo "$answer"
  [ -n "$answer" ] || fail "the SMTP sink received no mail"
}

try_mobile() {
  local port answer
  port=$(listener http)
  wait_port "$port"
  # The page that a two-factor link opens; its calls need the link's token.
  say curl -s -i "http://127.0.0.1:$port/twofa/"
  answer=$(curl -s -i "http://127.0.0.1:$port/twofa/")
  printf '%s\n' "$answer" | head -n 12
  printf '%s' "$answer" | head -n 1 | grep -q '^HTTP/1.1 200' || fail "the two-factor page did not answer 200"
  printf '%s' "$answer" | grep -q '<div id="twofa"' || fail "the answer is not the two-factor page"
}

echo "try: $SERVICE_ID, process $PID, on $RUN"
"try_$NAME"
echo
echo "try: $NAME answered as it must"
