#!/usr/bin/env bash
# The exchange service's proxies against nginx, in one run.
# HTTP: wrk with keep-alive through our HTTP proxy to a pool of 4 fake exchange workers, against
# nginx (one worker) with proxy_pass to one plain HttpServer upstream answering the same body.
# Raw: connections per second (connect, 32 bytes there and back, close) through our raw proxy
# to one echoing fake worker, against nginx's stream module proxying to a plain echo server.
# Every server process of both sides runs on one core (the first server core of QUV_BENCH_CORES,
# bench/cores.sh), the load on the client cores; the sides are
# loaded in turns after a warm-up round of each.
# usage: bench/exchange.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS [CONNECT-THREADS]]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-5}"; threads="${4:-16}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_exchange bench_exchange_worker bench_httpserver bench_summary; do
  [ -x "$dir/$b" ] || { echo "exchange bench: $dir/$b missing (run scripts/bench.sh exchange)"; exit 1; }
done
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
[ -f "$stream_module" ] || { echo "exchange bench: $stream_module missing (libnginx-mod-stream)"; exit 1; }
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare
# What the fake worker answers to "GET /hello" of its protocol "bench".
body="bench GET /hello"$'\n'

http_port=$(free_port)
taskset -c "$server_core" "$dir/bench_exchange" http "$http_port" 4 >"$work/http.log" 2>&1 &
pids+=($!)
raw_port=$(free_port)
taskset -c "$server_core" "$dir/bench_exchange" raw "$raw_port" >"$work/raw.log" 2>&1 &
pids+=($!)
upstream=$(free_port)
taskset -c "$server_core" "$dir/bench_httpserver" "$upstream" quvhs "$body" >/dev/null 2>&1 &
pids+=($!)
echo_port=$(free_port)
taskset -c "$server_core" "$dir/bench_exchange" echo "$echo_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$upstream"; wait_port "$echo_port"
nginx_port=$(free_port)
nginx_raw=$(free_port)
# Our pool keeps its channels to the workers open; so does nginx to its upstream.
start_nginx_with "$server_core" "  upstream backend {
    server 127.0.0.1:$upstream;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }" "load_module $stream_module;
stream {
  upstream echo { server 127.0.0.1:$echo_port; }
  server { listen 127.0.0.1:$nginx_raw; proxy_pass echo; }
}"
for p in "$http_port" "$raw_port" "$nginx_port" "$nginx_raw"; do wait_port "$p"; done
for log in http raw; do
  for _ in $(seq 200); do grep -q ready "$work/$log.log" && break; sleep 0.05; done
  grep -q ready "$work/$log.log" || { echo "exchange bench: the $log workers did not start"; cat "$work/$log.log"; exit 1; }
done
show_answer exchange "$http_port" /hello
show_answer nginx "$nginx_port" /hello
for p in "$raw_port" "$nginx_raw"; do
  read -r _ failed < <("$dir/bench_exchange" connect "$p" 1 1)
  [ "$failed" = 0 ] || { echo "exchange bench: echo through port $p failed"; exit 1; }
done

http_round() {   # http_round PORT SECONDS
  taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"${2}s" --latency "http://127.0.0.1:$1/hello" | wrk_figures
}
raw_round() {    # raw_round PORT SECONDS
  taskset -c "$wrk_cores" "$dir/bench_exchange" connect "$1" "$2" "$threads"
}
for f in http0 http1 raw0 raw1; do : >"$work/$f"; done
one_round() {    # one_round SECONDS count|warm
  local i=0 port rps p50 p99 cps failed
  for port in "$http_port" "$nginx_port"; do
    read -r rps p50 p99 < <(http_round "$port" "$1")
    [ "$2" = count ] && echo "$rps" >>"$work/http$i"
    i=$((i + 1))
  done
  i=0
  for port in "$raw_port" "$nginx_raw"; do
    read -r cps failed < <(raw_round "$port" "$1")
    [ "$failed" = 0 ] || echo "exchange bench: $failed failed connections on port $port"
    [ "$2" = count ] && echo "$cps" >>"$work/raw$i"
    i=$((i + 1))
  done
}
one_round 1 warm
for _ in $(seq "$rounds"); do one_round "$secs" count; done
pair() { { sed 's/^/0 /' "$work/${1}0"; sed 's/^/1 /' "$work/${1}1"; }; }

echo
echo "$rounds rounds of $secs s in turns; all server processes on core $server_core, load on cores $wrk_cores; nginx 1 worker"
echo "keep-alive requests per second (wrk, $conns connections) through the HTTP proxy to 4 workers, against nginx proxy_pass to one HttpServer:"
pair http | "$dir/bench_summary" req/s exchange nginx 0.5 at-least || true
echo "connections per second ($threads clients; connect, 32 bytes echoed, close) through the raw proxy to 1 worker, against nginx stream to an echo server:"
pair raw | "$dir/bench_summary" conn/s exchange nginx 0.5 at-least || true
