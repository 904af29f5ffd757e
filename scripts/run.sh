#!/usr/bin/env bash
# Builds what one program needs (the CMake target group quv_run_NAME, after
# scripts/install-deps.sh has installed what is missing) and runs it in the foreground, with
# everything it reads and writes kept under ./run/:
#   run/settings/quvservices.ini            common settings: the database (run/data/service.db, or
#                                           QUV_RUN_DATABASE_URL), the translations of the build
#   run/settings/<program>.ini              per-service settings (logLevel, ports, env entries, ...)
#   run/settings/quvautomation.ini          the automation program's settings (the same database,
#                                           folders under run/data/automation/), for the children
#                                           of the services and for runs by hand
#   run/settings/docservices.credentials    the demo user's "demo:<password>" (random, mode 0600)
#   run/data/quvcrypt.key                   this run's random key of enciphered settings (mode 0600),
#                                           named to every program and child by QUV_CRYPT_KEY_FILE
#   run/data/<program>/                     the program's data folder: log/ with its log files, the
#                                           lock file, the folders of its children's logs
#   run/data/log/                           the logs of the preparation (tables, demonstration data)
#   run/data/messages/                      the messenger's message folders
#   run/tmp/                                the programs' temporary folder (TMPDIR): their first log
#                                           files, per-user and runtime folders
#   run/xdg/QuvZarn/Server.conf             the system setting naming the data folder run/data
# A first argument that does not begin with "-" names the program; without one the messenger
# runs. Further arguments go to the program. Once the program has opened its listeners, the
# ports it names in its log are printed (the internal port included).
# Settings files that exist are kept, but for the keys this script owns: the database keys
# follow QUV_RUN_DATABASE_URL when it is set, and a per-service file without "messagingFolder"
# gets that key, so that the message folders stay under run/.
# Ctrl-C (SIGINT) or SIGTERM stops the program with its stop.
# QUV_RUN_DIR names another folder than ./run/; QUV_RUN_NO_BUILD=1 uses the build as it is
# (the walkthrough test runs it so); QUV_WS_PORT, QUV_MOBILE_PORT, QUV_EXCHANGE_HTTP_PORT and
# QUV_EXCHANGE_RAW_PORT give the ports that a first start writes into the settings.
#   usage: scripts/run.sh [PROGRAM] [more program options]
set -euo pipefail
PROGRAM=messenger
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  PROGRAM=$1
  shift
fi
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# shellcheck source=runcommon.sh
. "$ROOT/scripts/runcommon.sh"
SERVICE_ID=$(quv_service_id "$PROGRAM") \
  || { echo "run: unknown program \"$PROGRAM\" (known: $QUV_PROGRAM_NAMES)" >&2; exit 2; }
BUILD_DIR="${QUV_BUILD_DIR:-build}"
RUN="${QUV_RUN_DIR:-$ROOT/run}"
SETTINGS="$RUN/settings"
COMMON_INI="$SETTINGS/quvservices.ini"
SERVICE_INI="$SETTINGS/$SERVICE_ID.ini"
AUTOMATION="$RUN/data/automation"
PREP_LOGS="$RUN/data/log"

say() { printf 'run: %s\n' "$*"; }
die() { printf 'run: %s\n' "$*" >&2; exit 1; }

# A key = value line of an ini file (the last one wins, as the programs read it).
ini_value() {
  sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//p" "$1" 2>/dev/null | tail -n 1
}
# Appends a line, so that the file keeps every other line as it was.
ini_append() {
  [ -z "$(tail -c 1 "$1")" ] || printf '\n' >> "$1"
  printf '%s\n' "$2" >> "$1"
}
ini_has() { grep -Eq "^[[:space:]]*$2[[:space:]]*=" "$1" 2>/dev/null; }

build_program() {
  [ "${QUV_RUN_NO_BUILD:-}" != 1 ] || return 0
  bash scripts/install-deps.sh
  # The program, the helpers this script and the program start, and the translation: not the
  # tests, benchmarks and fuzz targets.
  QUV_BUILD_TARGETS="quv_run_$PROGRAM" bash scripts/build.sh
}

make_folders() {
  mkdir -p "$SETTINGS" "$RUN/data" "$PREP_LOGS" "$RUN/tmp" "$RUN/xdg/QuvZarn"
  # The programs' per-user temporary folder lives in it; they refuse one open to others.
  chmod 700 "$RUN/tmp"
}

# The key of the enciphered settings (the database password, the messaging accounts' secrets):
# random, made once per run folder, written whole or not at all.
make_key_file() {
  local key="$RUN/data/quvcrypt.key"
  if [ ! -e "$key" ]; then
    (umask 077 && openssl rand -hex 32 > "$key.new" && mv "$key.new" "$key") \
      || die "no key file could be made at $key"
    say "made this run's key of enciphered settings, $key (mode 0600)"
  fi
  if [ ! -f "$key" ] || [ ! -O "$key" ] || [ -n "$(find "$key" -perm /077)" ] \
      || ! grep -Eqx '[0-9a-fA-F]{64}' "$key"; then
    die "$key is not a key file (64 hex digits, readable by its owner only); the programs would refuse it"
  fi
  export QUV_CRYPT_KEY_FILE="$key"
}

# The connection keys of a settings file for a database URL.
connection_settings() {
  python3 - "$1" <<'PY'
import sys
from urllib.parse import urlsplit, unquote
url = urlsplit(sys.argv[1])
if url.scheme not in ("sqlite", "postgresql"):
    sys.exit("run: QUV_RUN_DATABASE_URL must begin with postgresql:// or sqlite://")
print("companiesCount = 1\nconnectionName = Services\nconnectionId = Services")
if url.scheme == "sqlite":
    print("dbType = sqlite\ndbName = " + unquote(url.path))
else:
    print("dbType = postgresql\nhost = %s\nport = %d\ndbName = %s\nusername = %s\npassword = %s"
          % (url.hostname or "127.0.0.1", url.port or 5432, unquote(url.path[1:]),
             unquote(url.username or ""), unquote(url.password or "")))
PY
}

# Puts the connection keys of URL into an ini file in place of the ones it has, keeping every
# other line; the file is replaced whole (mode 0600), never left half-written. Prints
# "changed" when a key other than the password changed: the password is stored enciphered
# once a program has read it, so it is written again as given.
set_connection_settings() {
  local file=$1 wanted
  wanted=$(connection_settings "$2")
  python3 - "$file" "$wanted" <<'PY'
import os, re, sys, tempfile
path = sys.argv[1]
wanted = [line.split(" = ", 1) for line in sys.argv[2].splitlines()]
keys = {"companiesCount", "connectionName", "connectionId", "dbType", "dbName", "host", "port",
        "username", "password"}
kept, old = [], {}
if os.path.exists(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f.read().splitlines():
            m = re.match(r"\s*([^=\s]+)\s*=\s*(.*)$", line)
            if m and m.group(1) in keys:
                old[m.group(1)] = m.group(2)
            else:
                kept.append(line)
new = dict(wanted)
changed = any(old.get(k, "") != new.get(k, "") for k in keys - {"password"})
fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".ini.")
with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape") as f:
    f.write("".join("%s = %s\n" % (k, v) for k, v in wanted) + "".join(l + "\n" for l in kept))
    f.flush()
    os.fsync(f.fileno())
os.chmod(tmp, 0o600)
os.replace(tmp, path)
print("changed" if changed and old else "")
PY
}

# The database of this run: QUV_RUN_DATABASE_URL when set (the settings follow it), else the one
# the settings name, else run/data/service.db. Every table that the programs read and do not make
# themselves is made in it (from the definitions in the code) before the settings name it, so a
# database that cannot be prepared leaves the settings as they were.
prepare_database() {
  local url= type name log="$PREP_LOGS/preparedatabase.log" file changed from_settings=
  if [ -n "${QUV_RUN_DATABASE_URL:-}" ]; then
    url=$QUV_RUN_DATABASE_URL
    connection_settings "$url" > /dev/null || exit 1
  elif [ -f "$COMMON_INI" ]; then
    type=$(ini_value "$COMMON_INI" dbType)
    name=$(ini_value "$COMMON_INI" dbName)
    if [ "$type" = sqlite ] && [ -n "$name" ]; then
      url="sqlite://$name"
      from_settings=1
    else
      # A database of the settings' own whose password this script cannot read: left as it is.
      say "database: the one $COMMON_INI names ($type, $(ini_value "$COMMON_INI" host):$(ini_value "$COMMON_INI" port)," \
        "$name); QUV_RUN_DATABASE_URL puts the run on another"
      DB_URL=
      return 0
    fi
  else
    url="sqlite://$RUN/data/service.db"
  fi
  case "$url" in
    sqlite://*)
      mkdir -p "$(dirname "${url#sqlite://}")" 2>/dev/null \
        || die "the database $url could not be prepared: its folder cannot be made; the settings are left as they were" ;;
  esac
  # The URL goes in the environment, not on a command line that every user can read.
  if ! QUV_DATABASE_URL="$url" "$BUILD_DIR/bin/quvpreparedatabase" - > "$log" 2>&1; then
    tail -n 5 "$log" >&2
    die "the database $(quv_mask_url "$url") could not be prepared (its log: $log); the settings are left as they were"
  fi
  # Settings that name the database already are left as they are.
  [ -n "$from_settings" ] || for file in "$COMMON_INI" "$SETTINGS/quvautomation.ini"; do
    [ -f "$file" ] || [ "$file" = "$COMMON_INI" ] || continue
    changed=$(set_connection_settings "$file" "$url")
    [ "$changed" != changed ] || say "$file named another database; it names $(quv_mask_url "$url") now"
  done
  ini_has "$COMMON_INI" language || ini_append "$COMMON_INI" "language = en"
  DB_URL=$url
  say "database: $(quv_mask_url "$url")"
}

# The translations of this build (quv4_en.qm, built from the English texts beside the keys in
# the code).
write_common_settings() {
  ini_has "$COMMON_INI" translationsPath \
    || ini_append "$COMMON_INI" "translationsPath = $(cd "$BUILD_DIR" && pwd)/translations"
  # The services' children, back ends and workers: the automation program of this build (the
  # script worker is looked for beside the scheduler).
  case "$PROGRAM" in
    scheduler|wsservice|exchange)
      ini_has "$COMMON_INI" automationPath \
        || ini_append "$COMMON_INI" "automationPath = $(cd "$BUILD_DIR" && pwd)/bin/quvautomation4" ;;
  esac
  # The data folder is a system setting; a folder of our own first in XDG_CONFIG_DIRS holds it.
  printf '[General]\nDataDir=%s\n' "$RUN/data" > "$RUN/xdg/QuvZarn/Server.conf"
}

# The automation program that the services start reads the same database; by hand:
#   build/bin/quvautomation -ini run/settings/quvautomation.ini -testconnection
write_automation_settings() {
  local file="$SETTINGS/quvautomation.ini"
  [ ! -f "$file" ] || return 0
  mkdir -p "$AUTOMATION/log"
  [ -n "$DB_URL" ] || die "the automation program's settings need the database's URL in QUV_RUN_DATABASE_URL"
  (umask 077 && connection_settings "$DB_URL" > "$file")
  cat >> "$file" <<INI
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
}

# The document web services of the demo type, served by the automation program itself
# (docservices) or by the web-services program's back ends (wsservice); callers use the demo
# user's credentials (HTTP Basic). The password goes to the demo program on its standard input,
# never on a command line.
prepare_docservices_demo() {
  local credentials="$SETTINGS/docservices.credentials"
  if [ ! -f "$credentials" ]; then
    (umask 077 && printf 'demo:%s\n' "$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')" > "$credentials")
  fi
  [ -n "$DB_URL" ] || die "the demonstration needs the database's URL in QUV_RUN_DATABASE_URL"
  if ! cut -d: -f2- "$credentials" | QUV_DATABASE_URL="$DB_URL" "$BUILD_DIR/bin/quvdocservicesdemo" - \
      > "$PREP_LOGS/docservicesdemo.log" 2>&1; then
    tail -n 5 "$PREP_LOGS/docservicesdemo.log" >&2
    die "the demonstration data could not be stored (its log: $PREP_LOGS/docservicesdemo.log)"
  fi
}

# The demonstration: the exchange project of scripts/demo/exchange serves "demohttp" over HTTP
# and "demoraw" over raw connections.
prepare_exchange_demo() {
  ini_has "$SERVICE_INI" protocolsCount && return 0
  [ -n "$DB_URL" ] || die "the demonstration needs the database's URL in QUV_RUN_DATABASE_URL"
  QUV_DATABASE_URL="$DB_URL" "$BUILD_DIR/bin/quvexchangedemo" - "$ROOT/scripts/demo/exchange" \
    > "$PREP_LOGS/exchangedemo.log" 2>&1 \
    || die "the demonstration project could not be stored (its log: $PREP_LOGS/exchangedemo.log)"
  ini_append "$SERVICE_INI" "protocolsCount = 2
protocolsName0 = demohttp
protocolsPluginName0 = demoexchange
protocolsTransferType0 = http
protocolsPort0 = ${QUV_EXCHANGE_HTTP_PORT:-8090}
protocolsName1 = demoraw
protocolsPluginName1 = demoexchange
protocolsPort1 = ${QUV_EXCHANGE_RAW_PORT:-8091}"
}

write_service_settings() {
  if [ "$PROGRAM" = mobile ] && [ ! -f "$SERVICE_INI" ]; then
    # The SQL-proxy password is required; a random one serves a local run.
    (umask 077 && printf 'logLevel = Debug\nmobileHttpPort = %s\nproxyPassword = %s\n' "${QUV_MOBILE_PORT:-8080}" \
      "$(head -c 24 /dev/urandom | base64)" > "$SERVICE_INI")
  fi
  [ -f "$SERVICE_INI" ] || (umask 077 && printf 'logLevel = Debug\n' > "$SERVICE_INI")
  case "$PROGRAM" in
    wsservice) ini_has "$SERVICE_INI" wsHttpPort || ini_append "$SERVICE_INI" "wsHttpPort = ${QUV_WS_PORT:-8088}" ;;
    exchange) prepare_exchange_demo ;;
    messenger) ini_has "$SERVICE_INI" messagingFolder || ini_append "$SERVICE_INI" "messagingFolder = $RUN/data/messages" ;;
  esac
}

# What the program listens on, printed as it opens each listener (read from its own log, since
# a configured port that is taken moves to the next free one), with what to do with it.
#   describe_listener internal|http|https PORT  or  describe_listener protocol NAME http|raw PORT
describe_listener() {
  case "$1" in
    internal)
      say "$SERVICE_ID: internal port $2 (http://127.0.0.1:$2/)"
      [ "$PROGRAM" != sqlqueue ] || say "post statements, one a line, e.g." \
        "curl --data-binary \$'create table t(a int)\\ninsert into t values(1)\\n' http://127.0.0.1:$2/" ;;
    http|https)
      case "$PROGRAM" in
        wsservice) say "web services on $1://127.0.0.1:$2/ (help pages $1://127.0.0.1:$2/doc/)" ;;
        *) say "gateway on $1://127.0.0.1:$2/" ;;
      esac ;;
    protocol)
      if [ "$3" = http ]; then
        say "exchange protocol \"$2\" (HTTP) on http://127.0.0.1:$4/"
      else
        say "exchange protocol \"$2\" ($3) on port $4"
      fi ;;
  esac
}

# Runs beside the program (which takes this shell's process id with exec) until its start has
# ended: prints each listener once the program names it, then where the logs are.
report_listeners() {
  local pid=$1 logs="$RUN/data/$SERVICE_ID/log" seen= line quiet=0 level
  # The end of the start is a debug line; below that level, a start that has named its internal
  # port and nothing more for three seconds counts as ended.
  level=$(ini_value "$SERVICE_INI" logLevel)
  for _ in $(seq 1 1200); do
    kill -0 "$pid" 2>/dev/null || return 0
    quiet=$((quiet + 1))
    while read -r line; do
      case "$seen" in *"|$line|"*) continue ;; esac
      seen="$seen|$line|"
      quiet=0
      # shellcheck disable=SC2086
      describe_listener $line
    done < <(quv_listening "$logs" "$pid")
    if quv_started "$logs" "$pid" \
        || { [ -n "$level" ] && [ "$level" != Debug ] && [ -n "$seen" ] && [ "$quiet" -ge 30 ]; }; then
      say "logs in $logs$(child_logs); Ctrl-C stops it"
      return 0
    fi
    sleep 0.1
  done
  say "$SERVICE_ID has not ended its start after two minutes; its log: $(quv_program_log "$logs" "$pid")"
}

child_logs() {
  local data="$RUN/data/$SERVICE_ID"
  case "$PROGRAM" in
    scheduler) echo ", child logs in $data/schedulerlog, reports in $data/report" ;;
    wsservice) echo ", back-end logs in $data/wslog" ;;
    mobile) echo ", worker logs in $data/mobilelog" ;;
    exchange) echo ", worker logs in $data/exchangelog" ;;
    messenger) echo ", messages in $(ini_value "$SERVICE_INI" messagingFolder)" ;;
  esac
}

run_docservices() {
  # The automation program serves them on a free port (or QUV_DOCSERVICES_PORT).
  local port=${QUV_DOCSERVICES_PORT:-$(quv_free_port)} base
  base="http://127.0.0.1:$port/QUV_ZARN_Invoice_DEMO"
  ( (
    for _ in $(seq 1 600); do
      kill -0 $$ 2>/dev/null || exit 0
      if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$$,"; then
        say "quvautomation serves the document web services on port $port"
        say "REST $base/documents , WSDL $base?wsdl , OpenAPI $base/openapi.json"
        say "HTTP Basic credentials in $SETTINGS/docservices.credentials; logs in $AUTOMATION/log (Ctrl-C to end)"
        exit 0
      fi
      sleep 0.1
    done
  ) & )
  exec "$BUILD_DIR/bin/quvautomation" -ini "$SETTINGS/quvautomation.ini" -servescript -scriptsoapport "$port" \
    -scriptsoapskipssl "$@"
}

build_program
make_folders
make_key_file
prepare_database
write_common_settings
write_automation_settings
[ "$PROGRAM" != docservices ] && [ "$PROGRAM" != wsservice ] || prepare_docservices_demo
export XDG_CONFIG_DIRS="$RUN/xdg${XDG_CONFIG_DIRS:+:$XDG_CONFIG_DIRS}"
export TMPDIR="$RUN/tmp"
[ "$PROGRAM" != docservices ] || run_docservices "$@"
write_service_settings
say "starting $SERVICE_ID with -e -home $SETTINGS"
# Started from a subshell that ends at once, so that the program, which takes this shell's
# process over, is not left with an ended child of ours that it never reaps.
( report_listeners $$ & )
exec "$BUILD_DIR/bin/$SERVICE_ID" -e -home "$SETTINGS" "$@"
