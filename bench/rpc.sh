#!/usr/bin/env bash
# JSON-RPC through the gateway's RPC handler and processor against a bare HttpServer giving the
# same answer, and the latency of calls while ten "sleep" calls are parked against idle.
# Calls: wrk with keep-alive POSTs of {"service": "qooxdoo.test", "method": "getInteger"} (the
# same request to both; the bare server answers with the gateway's header and body byte for
# byte), both servers pinned to the same single core, wrk on other cores, sides in turns after a
# warm-up round of each. Parked: the same wrk load on the gateway, once idle and once while ten
# curl clients each wait on "sleep" (answered only after the round), in turns.
# (The CGI comparison with nginx and fcgiwrap is bench/cgi.sh.)
# usage: bench/rpc.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-32}"; rounds="${3:-5}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_rpc bench_summary; do
  [ -x "$dir/$b" ] || { echo "rpc bench: $dir/$b missing (run scripts/bench.sh rpc)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare

body='{"id":1,"service":"qooxdoo.test","method":"getInteger","params":[]}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Custom-Handler"] = "rpc"
LUA

# One round: requests per second, p50 and p99 in ms.
measure() {
  local out
  out=$(taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"$2s" --latency -s "$work/post.lua" "http://127.0.0.1:$1/")
  wrk_figures <<<"$out"
}

gw_port=$(free_port)
taskset -c "$server_core" "$dir/bench_rpc" gateway "$gw_port" >"$work/gateway.log" 2>&1 &
pids+=($!)
plain_port=$(free_port)
taskset -c "$server_core" "$dir/bench_rpc" plain "$plain_port" >"$work/plain.log" 2>&1 &
pids+=($!)
wait_port "$gw_port"; wait_port "$plain_port"

for p in "$gw_port" "$plain_port"; do
  printf 'port %s: ' "$p"; curl -s -i -H 'Content-Type: application/json' -H 'Custom-Handler: rpc' -d "$body" "http://127.0.0.1:$p/" | tr -d '\r' | tr '\n' ' '; echo
done

# Ten calls parked on the gateway for longer than a round; their clients are ended afterwards.
parked=()
park() {
  parked=()
  local wait=$((secs + 5))
  for _ in $(seq 10); do
    taskset -c "$client_cores" curl -s -m "$((wait + 5))" -H 'Content-Type: application/json' -H 'Custom-Handler: rpc' \
      -d "{\"id\":2,\"service\":\"qooxdoo.test\",\"method\":\"sleep\",\"params\":[$wait]}" "http://127.0.0.1:$gw_port/" >/dev/null &
    parked+=($!)
  done
  sleep 0.5
}
unpark() { for p in "${parked[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; parked=(); }

measure "$gw_port" 1 >/dev/null; measure "$plain_port" 1 >/dev/null   # warm-up, not counted
: >"$work/rps"; : >"$work/p99"
for _ in $(seq "$rounds"); do
  read -r rps _ p99 < <(measure "$gw_port" "$secs"); echo "0 $rps" >>"$work/rps"; echo "0 $p99" >>"$work/p99"
  read -r rps _ _ < <(measure "$plain_port" "$secs"); echo "1 $rps" >>"$work/rps"
  park
  read -r _ _ p99 < <(measure "$gw_port" "$secs"); echo "1 $p99" >>"$work/p99"
  unpark
done

echo
echo "wrk keep-alive POSTs, $conns connections, $rounds rounds of $secs s in turns; both servers on core $server_core; gateway debug lines off"
echo "calls per second, gateway RPC handler and processor against the bare HttpServer (goal: ratio >= 0.7):"
"$dir/bench_summary" req/s gateway HttpServer 0.7 at-least <"$work/rps" || true
echo "p99 latency of calls on the gateway, ten sleep calls parked against idle (goal: within 2 times):"
"$dir/bench_summary" ms parked idle 2.0 at-most < <(awk '{print ($1 == 0 ? 1 : 0), $2}' "$work/p99") || true
