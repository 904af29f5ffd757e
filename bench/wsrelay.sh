#!/usr/bin/env bash
# Browser sessions relayed by the gateway against nginx as a WebSocket reverse proxy, in one run.
# Ours: QWebSocket browsers -> gateway (bench_wsrelay gateway, WORKERS mobile workers) -> worker
# echoing "Data" -> back. Reference: the same browsers -> nginx (one worker, proxy_pass with the
# Upgrade headers) -> QWebSocketServer echo (bench_gateway wsqt). Every server process of both
# sides runs on the server cores of QUV_BENCH_CORES (bench/cores.sh), nginx with one worker a
# server core, the browsers on the client cores. Every browser sends its next
# SIZE-byte binary message when the echo of the last came back; round trips per second and p99
# latency with 1, 50 and 200 sessions, the sides in turns after a warm-up of each. Then the 50
# sessions again on our side while one browser stops reading, and the time from 100
# simultaneous upgrades to the last greeting by a worker, pool warm.
# usage: bench/wsrelay.sh [SECONDS [ROUNDS [WORKERS [SIZE]]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; rounds="${2:-3}"; workers="${3:-4}"; size="${4:-64}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_wsrelay bench_gateway bench_summary; do
  [ -x "$dir/$b" ] || { echo "wsrelay bench: $dir/$b missing (run scripts/bench.sh wsrelay)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare

gw_port=$(free_port)
taskset -c "$server_cores" "$dir/bench_wsrelay" gateway "$gw_port" "$workers" >"$work/gateway.log" 2>&1 &
pids+=($!)
echo_port=$(free_port)
taskset -c "$server_cores" "$dir/bench_gateway" wsqt "$echo_port" >"$work/echo.log" 2>&1 &
pids+=($!)
start_nginx "$server_cores" "" "" "proxy_pass http://127.0.0.1:$echo_port; proxy_http_version 1.1;
  proxy_set_header Upgrade \$http_upgrade; proxy_set_header Connection \"upgrade\"; proxy_read_timeout 1h;"
wait_port "$gw_port"; wait_port "$echo_port"; wait_port "$nginx_port"

# One round: "round-trips-per-second p99-ms"; ours waits for each browser's greeting first.
run() { on_clients "$dir/bench_wsrelay" client "$1" "$2" "$3" "$workers" "$size" "$4"; }
run "$gw_port" 2 50 1 >/dev/null; run "$nginx_port" 2 50 0 >/dev/null   # warm-up, not counted
echo "browser -> gateway ($workers workers of bench_wsrelay, echoing \"Data\") against browser -> nginx $(bench_core_count "$server_cores") workers (proxy_pass, Upgrade) -> QWebSocketServer echo; servers on cores $server_cores, browsers on $client_cores; $size-byte messages, $rounds rounds of $secs s in turns"
for n in 1 50 200; do
  : >"$work/rps"; : >"$work/p99"
  for _ in $(seq "$rounds"); do
    read -r r p < <(run "$gw_port" "$secs" "$n" 1); echo "0 $r" >>"$work/rps"; echo "0 $p" >>"$work/p99"
    read -r r p < <(run "$nginx_port" "$secs" "$n" 0); echo "1 $r" >>"$work/rps"; echo "1 $p" >>"$work/p99"
  done
  echo "$n sessions, round trips per second:"
  "$dir/bench_summary" rt/s gateway nginx 0.5 at-least <"$work/rps" || true
  echo "$n sessions, p99 latency:"
  "$dir/bench_summary" ms gateway nginx 2.0 at-most <"$work/p99" || true
done

: >"$work/stall"
for _ in $(seq "$rounds"); do
  read -r r _ < <(run "$gw_port" "$secs" 50 1); echo "1 $r" >>"$work/stall"
  taskset -c "$client_cores" "$dir/bench_wsrelay" staller "$gw_port" k0 >"$work/staller.log" 2>&1 &
  staller=$!
  read -r r _ < <(run "$gw_port" "$secs" 50 1); echo "0 $r" >>"$work/stall"
  kill "$staller" 2>/dev/null || true
  wait "$staller" 2>/dev/null || true
done
echo "gateway, 50 sessions, round trips per second while one more browser sends and stops reading:"
"$dir/bench_summary" rt/s with-staller without 0.9 at-least <"$work/stall" || true
echo "gateway memory after the stalled browsers: $(ps -o rss= -p "${pids[0]}" | tr -d ' ') KiB resident"

: >"$work/up"
for _ in $(seq "$rounds"); do
  on_clients "$dir/bench_wsrelay" upgrades "$gw_port" 100 "$workers" >>"$work/up"
done
echo "100 simultaneous upgrades until the last greeting by its worker (pool warm), ms: $(tr '\n' ' ' <"$work/up")"
