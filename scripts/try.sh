#!/usr/bin/env bash
# Shows the main job of a program that `scripts/run.sh PROGRAM` runs in another terminal, with
# the commands the README gives: each command is printed, run, and its answer checked; the
# first answer that is not what the program must give ends the script with status 1.
#   usage: scripts/try.sh wsservice|exchange|sqlqueue|scheduler|messenger|mobile
# The settings are read from run/settings (QUV_RUN_DIR names another run folder).
set -euo pipefail
cd "$(dirname "$0")/.."
RUN="${QUV_RUN_DIR:-$(pwd)/run}"
# A setting of the run; a run that is still starting gets a minute to write its settings.
setting() {
  local value=
  for _ in $(seq 1 600); do
    value=$(sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//p" "$RUN/settings/$1" 2>/dev/null | tail -n 1)
    [ -z "$value" ] || break
    sleep 0.1
  done
  [ -n "$value" ] || fail "no $2 in $RUN/settings/$1"
  printf '%s\n' "$value"
}
say() { printf '\n$ %s\n' "$*"; }
fail() { echo "try: $*" >&2; exit 1; }
# Waits up to a minute for a port: the program may still be starting its workers.
wait_port() {
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

try_wsservice() {
  local port credentials base answer id
  port=$(setting quvwsservice.ini wsHttpPort)
  credentials=$(cat "$RUN/settings/docservices.credentials")
  base="http://127.0.0.1:$port/QUV_ZARN_Invoice_DEMO"
  wait_port "$port"
  # A document of the demo type goes in through the front end and a back end.
  say curl -s -u "demo:..." -H "Content-Type: application/json" --data-binary '{"Document": ...}' "$base/documents"
  answer=$(curl -s -u "$credentials" -H 'Content-Type: application/json' --data-binary \
    '{"Document": {"FormName": "InvoiceForm", "ExternId": "TRY-1", "Data": {"Amount": 12, "Customer": "ACME"}}}' \
    "$base/documents")
  echo "$answer"
  id=$(printf '%s' "$answer" | python3 -c 'import json, sys; r = json.load(sys.stdin); assert r["Status"] == "OK", r; print(r["Id"])') \
    || fail "the insert did not answer OK"
  # ... and comes back out, with the status line and header lines the back end built.
  say curl -s -i -u "demo:..." "$base/document/$id"
  answer=$(curl -s -i -u "$credentials" "$base/document/$id")
  echo "$answer"
  printf '%s' "$answer" | head -n 1 | grep -q '^HTTP/1.1 200' || fail "the get did not answer 200"
  printf '%s' "$answer" | grep -qi '^Content-Type: application/json' || fail "the get lost its header lines"
  printf '%s' "$answer" | grep -q '"ExternId": *"TRY-1"' || fail "the get did not give the document back"
  say curl -s -u "demo:..." "$base/documents?ExternId=TRY-1"
  answer=$(curl -s -u "$credentials" "$base/documents?ExternId=TRY-1")
  echo "$answer"
  printf '%s' "$answer" | grep -q "$id" || fail "the query did not find the document"
  # The same document over SOAP, with the WSDL that the front end relays.
  # Debian's interpreter, which has python3-zeep.
  say /usr/bin/python3 -c "zeep: Get(Id=$id) on $base?wsdl"
  answer=$(/usr/bin/python3 - "$base?wsdl" "$base" "$credentials" "$id" <<'PY'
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
  [ "$answer" = "TRY-1 ACME" ] || fail "the SOAP get did not give the document back"
  # The help pages stay the front end's own.
  say curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$port/doc/"
  answer=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/doc/")
  echo "$answer"
  [ "$answer" = 200 ] || fail "the help pages did not answer 200"
}

try_exchange() {
  local http raw answer
  http=$(setting quvexchangeservice.ini protocolsPort0)
  raw=$(setting quvexchangeservice.ini protocolsPort1)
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
  say "printf 'hello\\n' | nc -w 2 127.0.0.1 $raw"
  answer=$(printf 'hello\n' | nc -w 2 127.0.0.1 "$raw")
  echo "$answer"
  [ "$answer" = "ACK hello" ] || fail "the raw protocol's answer is not the plug-in's"
}

try_sqlqueue() {
  local port answer
  port=$(internal_port "$RUN/data/quvsqlqueueservice/log" "SqlQueueService::start: listening on internal port")
  wait_port "$port"
  # Statements one a line; the queue answers at once and runs them a second later in one batch.
  say curl -s --data-binary $'create table if not exists try_queue(a int)\ninsert into try_queue values(7)\n' "http://127.0.0.1:$port/"
  curl -s --fail --data-binary $'create table if not exists try_queue(a int)\ninsert into try_queue values(7)\n' "http://127.0.0.1:$port/" \
    || fail "the queue refused the statements"
  echo
  say python3 -c "select a from try_queue (run/data/service.db)"
  for _ in $(seq 1 100); do
    answer=$(sql "select a from try_queue" 2>/dev/null || true)
    [ "$answer" = 7 ] && break
    sleep 0.1
  done
  echo "$answer"
  [ "$answer" = 7 ] || fail "the queued statements did not run"
}

# The internal port that a service names in its log.
internal_port() {
  local logs=$1 line=$2 port=
  for _ in $(seq 1 600); do
    port=$(grep -h "$line" "$logs"/*.log 2>/dev/null | sed -n 's/.*listening on internal port \([0-9]*\).*/\1/p' | tail -n 1 || true)
    [ -z "$port" ] || break
    sleep 0.1
  done
  [ -n "$port" ] || fail "no internal port in $logs"
  printf '%s\n' "$port"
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

# A statement on the run's SQLite database; prints the first column of the first row.
sql() {
  python3 - "$(setting quvservices.ini dbName)" "$1" <<'PY'
import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()
print(row[0] if row else "")
PY
}

try_scheduler() {
  local port answer
  port=$(internal_port "$RUN/data/quvschedulerservice/log" "SchedulerService::start: listening on internal port")
  wait_port "$port"
  # A one-time certificate check by the automation program, due every second ...
  say "insert into quv_scheduler_entries (id, type, schedule, onetime, metadata, created_at) values ('try-1', 2," \
    "'* * * * * *', 1, '{\"schedulerEntryServiceConectionId\":\"_common_\"}', CURRENT_TIMESTAMP)"
  python3 - "$(setting quvservices.ini dbName)" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("delete from quv_scheduler_entries where id = 'try-1'")
db.execute("insert into quv_scheduler_entries (id, type, schedule, onetime, metadata, created_at)"
           " values ('try-1', 2, '* * * * * *', 1, '{\"schedulerEntryServiceConectionId\":\"_common_\"}',"
           " CURRENT_TIMESTAMP)")
db.commit()
PY
  # ... which the scheduler takes at its next start or at once with the command "refreshEntries".
  say curl -s --data-binary "'<PluginCommand version=\"2.1\" id=\"1\" cmd=\"refreshEntries\"/>'" "http://127.0.0.1:$port/"
  curl -s --fail -A automationclient --data-binary '<PluginCommand version="2.1" id="1" cmd="refreshEntries"/>' \
    "http://127.0.0.1:$port/" >/dev/null || fail "the scheduler refused the command"
  say "select entry_id, status, log_file from quv_scheduler_history where entry_id = 'try-1'"
  answer=$(first_answer sql "select entry_id || ' ' || status || ' ' || log_file from quv_scheduler_history where entry_id = 'try-1'")
  echo "$answer"
  [ -n "$answer" ] || fail "the run left no history row"
}

try_messenger() {
  local port smtp build database sink answer
  port=$(internal_port "$RUN/data/quvmessengerservice/log" "MessengerService::start: listening on internal port")
  wait_port "$port"
  smtp=${QUV_SMTP_PORT:-2525}
  build=${QUV_BUILD_DIR:-build}
  database="sqlite://$(setting quvservices.ini dbName)"
  sink="$RUN/smtp-sink.txt"
  # A local SMTP sink that prints every mail it takes (Debian's interpreter, which has python3-aiosmtpd).
  say /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$smtp" "> run/smtp-sink.txt &"
  /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$smtp" > "$sink" 2>&1 &
  SINK_PID=$!
  trap 'kill "$SINK_PID" 2>/dev/null || true' EXIT
  wait_port "$smtp"
  # The messaging account "demo" (stored as "messaging|demo"): the built-in e-mail plug-in on that server.
  say QUV_DATABASE_URL="$database" "$build/bin/quvpreparedatabase" - -mailaccount demo "127.0.0.1:$smtp" \
    "'Quv Zarn <quv@localhost>'"
  QUV_DATABASE_URL="$database" "$build/bin/quvpreparedatabase" - -mailaccount demo "127.0.0.1:$smtp" \
    'Quv Zarn <quv@localhost>' || fail "the messaging account was not stored"
  # A mail through that account, in the command "sendMail" as a client writes it.
  say "$build/bin/quvpreparedatabase" -mailcommand demo demo@localhost "'Try the messenger'" "'<p>Hello</p>'" \
    "| curl -s -A automationclient --data-binary @- http://127.0.0.1:$port/"
  answer=$("$build/bin/quvpreparedatabase" -mailcommand demo demo@localhost 'Try the messenger' '<p>Hello</p>' \
    | curl -s --fail -A automationclient --data-binary @- "http://127.0.0.1:$port/") || fail "the messenger refused the command"
  echo "$answer"
  # The messenger sends it at once and answers whether the server took it.
  printf '%s' "$answer" | tr -d '\n ' | grep -q '<Parameterkey="ok"><valuetype="bool">true</value>' \
    || fail "the messenger did not send the mail"
  say grep "'^Subject:'" run/smtp-sink.txt
  answer=$(first_answer grep -a '^Subject: Try the messenger' "$sink")
  echo "$answer"
  [ -n "$answer" ] || fail "the SMTP sink received no mail"
}

try_mobile() {
  local port answer
  port=$(setting quvmobileservice.ini mobileHttpPort)
  wait_port "$port"
  # The page that a two-factor link opens; its calls need the link's token.
  say curl -s -i "http://127.0.0.1:$port/twofa/"
  answer=$(curl -s -i "http://127.0.0.1:$port/twofa/")
  printf '%s\n' "$answer" | head -n 12
  printf '%s' "$answer" | head -n 1 | grep -q '^HTTP/1.1 200' || fail "the two-factor page did not answer 200"
  printf '%s' "$answer" | grep -q '<div id="twofa"' || fail "the answer is not the two-factor page"
}

case "${1:-}" in
  wsservice) try_wsservice ;;
  scheduler) try_scheduler ;;
  exchange) try_exchange ;;
  sqlqueue) try_sqlqueue ;;
  messenger) try_messenger ;;
  mobile) try_mobile ;;
  *) echo "usage: scripts/try.sh wsservice|exchange|sqlqueue|scheduler|messenger|mobile" >&2; exit 2 ;;
esac
echo
echo "try: $1 answered as it must"
