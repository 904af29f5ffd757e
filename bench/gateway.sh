#!/usr/bin/env bash
# Gateway routing against the bare HttpServer and nginx, and our WebSocket echo against
# QWebSocketServer's, in one run.
# HTTP: wrk with keep-alive against the gateway's "/hello" handler (the bare server's answer
# byte for byte) and its refusal, against bench_httpserver and against nginx (one worker,
# `return 200`), each pinned to the same single core (the first server core of QUV_BENCH_CORES,
# bench/cores.sh), wrk on the client cores; the sides are loaded in
# turns after a warm-up round of each. The refusal is the router's own 403 for a request no
# handler claims (a POST to "/nothing"), which keeps the connection as any answer does; a GET
# there is the resource handler's 404, which closes it, so wrk would time connection set-ups.
# Then the same on the first four server cores (the gateway's connections and its "/hello"
# handler, which answers where the connection is, on four threads, its other handlers on its main
# thread; HttpServer with four threads answering on them; nginx four workers), wrk on the client
# cores with four times the connections. WebSocket: the same QWebSocket client (SOCKETS sockets,
# each sending its next SIZE-byte binary message when the echo of the last came back) against
# both echo servers, on one core each, in turns.
# usage: bench/gateway.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS [SOCKETS [SIZE]]]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-5}"; sockets="${4:-16}"; size="${5:-64}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_gateway bench_httpserver bench_summary; do
  [ -x "$dir/$b" ] || { echo "gateway bench: $dir/$b missing (run scripts/bench.sh gateway)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
LUA
# One round: requests per second, p50 and p99 in ms. A path after "POST:" is posted.
measure() { # port seconds path [wrk-cores [connections]]
  local out path="$3" args=()
  if [[ "$path" == POST:* ]]; then path="${path#POST:}"; args=(-s "$work/post.lua"); fi
  out=$(taskset -c "${4:-$wrk_cores}" wrk -t4 -c"${5:-$conns}" -d"$2s" --latency "${args[@]}" "http://127.0.0.1:$1$path")
  wrk_figures <<<"$out"
}

gw_port=$(free_port)
taskset -c "$server_core" "$dir/bench_gateway" http "$gw_port" >"$work/gateway.log" 2>&1 &
pids+=($!)
hs_port=$(free_port)
taskset -c "$server_core" "$dir/bench_httpserver" "$hs_port" quvhs >"$work/httpserver.log" 2>&1 &
pids+=($!)
start_nginx "$server_core"
wait_port "$gw_port"; wait_port "$hs_port"; wait_port "$nginx_port"

sides=("gateway $gw_port /hello" "gateway-403 $gw_port POST:/nothing" "HttpServer $hs_port /hello" "nginx $nginx_port /hello")
for side in "${sides[@]}"; do set -- $side; [[ "$3" == POST:* ]] || show_answer $side; done
printf '%-12s %s\n' gateway-403 "$(curl -s -i -X POST "http://127.0.0.1:$gw_port/nothing" | tr -d '\r' | awk 'NR==1 {printf "%s |", $0; next} /^$/ {exit} {printf " %s", $0}')"
echo "load before: $(bench_loadavg)"

for side in "${sides[@]}"; do set -- $side; measure "$2" 1 "$3" >/dev/null; done   # warm-up, not counted
for i in 0 1 2 3; do : >"$work/rps$i"; : >"$work/p50$i"; : >"$work/p99$i"; done
for _ in $(seq "$rounds"); do
  i=0
  for side in "${sides[@]}"; do
    set -- $side
    read -r rps p50 p99 < <(measure "$2" "$secs" "$3")
    echo "$rps" >>"$work/rps$i"; echo "$p50" >>"$work/p50$i"; echo "$p99" >>"$work/p99$i"
    i=$((i + 1))
  done
done
pair() { { sed 's/^/0 /' "$work/$1$2"; sed 's/^/1 /' "$work/$1$3"; }; }

echo
echo "load after: $(bench_loadavg)"
echo "wrk keep-alive, $conns connections, $rounds rounds of $secs s in turns; every server on core $server_core, wrk on $wrk_cores; nginx 1 worker, return 200; gateway debug lines off"
echo "requests per second, gateway /hello against nginx:"
pair rps 0 3 | "$dir/bench_summary" req/s gateway nginx 0.8 at-least || true
echo "p99 latency, gateway /hello against nginx:"
pair p99 0 3 | "$dir/bench_summary" ms gateway nginx 2.0 at-most || true
echo "p50 latency, gateway /hello against the bare HttpServer (the routing's cost):"
pair p50 0 2 | "$dir/bench_summary" ms gateway HttpServer 1.3 at-most || true
echo "p50 latency, the gateway's refusal (router's 403, connection kept) against the bare HttpServer:"
pair p50 1 2 | "$dir/bench_summary" ms gateway-403 HttpServer 1.3 at-most || true
echo "requests per second, gateway /hello against the bare HttpServer:"
pair rps 0 2 | "$dir/bench_summary" req/s gateway HttpServer 0 at-least || true

if four_cores=$(bench_first_cores "$server_cores" 4) && [ "$client_cores" != "$server_cores" ]; then
  # The one-core servers go first: the four-core nginx takes their nginx's folder.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  gw4=$(free_port); hs4=$(free_port)
  taskset -c "$four_cores" "$dir/bench_gateway" http "$gw4" >"$work/gateway4.log" 2>&1 &
  pids+=($!)
  taskset -c "$four_cores" "$dir/bench_httpserver" "$hs4" quvhs "hello world
" 4 >"$work/httpserver4.log" 2>&1 &
  pids+=($!)
  start_nginx "$four_cores"
  wait_port "$gw4"; wait_port "$hs4"; wait_port "$nginx_port"
  four=("$gw4 /hello" "$hs4 /hello" "$nginx_port /hello")
  for side in "${four[@]}"; do set -- $side; measure "$1" 1 "$2" "$wrk_cores" "$((4 * conns))" >/dev/null; done
  for i in 0 1 2; do : >"$work/rps4$i"; done
  echo
  echo "load before: $(bench_loadavg)"
  for _ in $(seq "$rounds"); do
    i=0
    for side in "${four[@]}"; do
      set -- $side
      read -r rps p50 p99 < <(measure "$1" "$secs" "$2" "$wrk_cores" "$((4 * conns))")
      echo "$rps" >>"$work/rps4$i"; i=$((i + 1))
    done
  done
  echo "load after: $(bench_loadavg)"
  echo "wrk keep-alive, $((4 * conns)) connections, $rounds rounds of $secs s in turns; every server on cores $four_cores (gateway: connections and its \"/hello\" handler on 4 threads, the rest of its handlers on its main thread; HttpServer 4 threads; nginx 4 workers), wrk on $wrk_cores"
  echo "requests per second, gateway /hello against nginx with four workers:"
  pair rps4 0 2 | "$dir/bench_summary" req/s gateway nginx 0.8 at-least || true
  echo "requests per second, HttpServer /hello against nginx with four workers:"
  pair rps4 1 2 | "$dir/bench_summary" req/s HttpServer nginx 0.8 at-least || true
else
  echo "four-core comparison left out: it needs four server cores and client cores apart (QUV_BENCH_CORES of at least 8 cores; given $bench_cores)"
fi

ours_ws=$(free_port)
taskset -c "$server_core" "$dir/bench_gateway" wsours "$ours_ws" >"$work/wsours.log" 2>&1 &
pids+=($!)
qt_ws=$(free_port)
taskset -c "$server_core" "$dir/bench_gateway" wsqt "$qt_ws" >"$work/wsqt.log" 2>&1 &
pids+=($!)
wait_port "$ours_ws"; wait_port "$qt_ws"
taskset -c "$wrk_cores" "$dir/bench_gateway" wsclient "$ours_ws" 1 "$sockets" "$size" >/dev/null   # warm-up
taskset -c "$wrk_cores" "$dir/bench_gateway" wsclient "$qt_ws" 1 "$sockets" "$size" >/dev/null
: >"$work/ws"
for _ in $(seq "$rounds"); do
  echo "0 $(taskset -c "$wrk_cores" "$dir/bench_gateway" wsclient "$ours_ws" "$secs" "$sockets" "$size")" >>"$work/ws"
  echo "1 $(taskset -c "$wrk_cores" "$dir/bench_gateway" wsclient "$qt_ws" "$secs" "$sockets" "$size")" >>"$work/ws"
done
echo
echo "WebSocket echo, $sockets QWebSocket clients, $size-byte binary messages, one in flight per socket, $rounds rounds of $secs s in turns; each server on core $server_core, the clients on $wrk_cores"
echo "messages per second, our WebSocket against QWebSocketServer (goal: within 1.2 times, ratio >= 0.83):"
"$dir/bench_summary" msg/s WebSocket QWebSocketServer 0.83 at-least <"$work/ws" || true
