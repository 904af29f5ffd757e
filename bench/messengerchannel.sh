#!/usr/bin/env bash
# wrk POSTing a 2 KB command document of an unknown command to the running messenger (on
# SQLite, settings and data under a temporary folder, default log level) and to the reference
# bench_messengerchannel: HttpServer in the same connection mode answering every POST with a
# fixed 200 reply and "Connection: close" without parsing, the messenger's own reply bytes. Each
# reply ends its connection, so wrk reconnects for every request. Both servers run on one core
# (the first server core of QUV_BENCH_CORES, bench/cores.sh; wrk on the client cores)
# for the whole time and are loaded in turns (the first side changing every round), a warm-up
# round of each first; prints medians, spread and the ratio of requests per second (goal: at
# least 0.7 of the reference).
# usage: bench/messengerchannel.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-32}"; rounds="${3:-5}"
build="${QUV_BUILD_DIR:-build-release}"
ref="$build/bench/bench_messengerchannel"
messenger="$build/bin/quvmessengerservice"
for f in "$ref" "$messenger"; do
  [ -x "$f" ] || { echo "messengerchannel bench: $f missing (run scripts/bench.sh messengerchannel)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
bench_at_exit cleanup

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# The command document: an unknown command with a 2 KB parameter.
"$ref" --command "$work/body.xml"
cat >"$work/post.lua" <<LUA
local f = io.open("$work/body.xml", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml"
LUA

ours_port=$(free_port)
mkdir -p "$work/settings" "$work/data" "$work/xdg/QuvZarn"
cat >"$work/settings/quvservices.ini" <<INI
companiesCount = 1
connectionName = Services
connectionId = Services
dbType = sqlite
dbName = $work/data/service.db
language = en
INI
printf 'messagingFolder = %s\ninternalPort = %s\nlogLevel = Info\n' "$work/messages" "$ours_port" >"$work/settings/quvmessengerservice.ini"
printf '[General]\nDataDir=%s\n' "$work/data" >"$work/xdg/QuvZarn/Server.conf"
XDG_CONFIG_DIRS="$work/xdg" TMPDIR="$work" QT_NO_GLIB=1 taskset -c "$server_core" \
  "$messenger" -e -home "$work/settings" >"$work/messenger.out" 2>&1 &
pids+=($!)
wait_port "$ours_port" || { echo "messenger did not listen on $ours_port"; tail -20 "$work/messenger.out"; exit 1; }

# The messenger's reply body becomes the reference's fixed answer.
curl -s --data-binary @"$work/body.xml" "http://127.0.0.1:$ours_port/" >"$work/reply.xml"
ref_port=$(free_port)
taskset -c "$server_core" "$ref" "$ref_port" "$work/reply.xml" >"$work/ref.log" 2>&1 &
pids+=($!)
wait_port "$ref_port"

for side in "messenger $ours_port" "reference $ref_port"; do
  set -- $side
  answer=$(curl -s -i --data-binary @"$work/body.xml" "http://127.0.0.1:$2/")
  printf '%-10s %4d bytes: %s\n' "$1" "$(printf '%s' "$answer" | wc -c)" \
    "$(printf '%s' "$answer" | tr -d '\r' | awk 'NR==1 {printf "%s |", $0; next} /^$/ {exit} {printf " %s", $1}')"
done

measure() {
  taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"$2s" -s "$work/post.lua" "http://127.0.0.1:$1/" \
    | awk '/Requests\/sec/ {print $2}'
}
measure "$ours_port" 1 >/dev/null   # warm-up of each, not counted
measure "$ref_port" 1 >/dev/null
: >"$work/rps"
# The side that goes first changes every round, so that neither always runs in what the
# other left behind (its connections in TIME_WAIT, a warm or cold cache).
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    echo "0 $(measure "$ours_port" "$secs")" >>"$work/rps"
    echo "1 $(measure "$ref_port" "$secs")" >>"$work/rps"
  else
    echo "1 $(measure "$ref_port" "$secs")" >>"$work/rps"
    echo "0 $(measure "$ours_port" "$secs")" >>"$work/rps"
  fi
done
echo "wrk, POST of $(wc -c <"$work/body.xml") bytes, a new connection per request, $conns connections, $rounds rounds of $secs s in turns, both servers on core $server_core, wrk on $wrk_cores"
echo "requests per second:"
"$build/bench/bench_summary" req/s messenger reference 0.7 at-least <"$work/rps" || true
