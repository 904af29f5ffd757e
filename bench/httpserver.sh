#!/usr/bin/env bash
# wrk with keep-alive against a server on HttpServer and against nginx (one worker process,
# `return 200`), both on loopback and each pinned to the same single core, in one run; prints
# requests per second, p99 latency and the ratios.
# usage: bench/httpserver.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"; conns="${2:-64}"
bin="${QUV_BUILD_DIR:-build-release}/bench/bench_httpserver"
[ -x "$bin" ] || { echo "httpserver bench: $bin missing (run scripts/bench.sh httpserver)"; exit 1; }
ncpu=$(nproc)
server_core=0
wrk_cores="1-$((ncpu > 4 ? 4 : ncpu - 1))"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# wrk prints "Requests/sec: N" and, with --latency, "99% T" with a unit.
measure() {
  local port=$1 out
  taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$port/" >/dev/null  # warm-up
  out=$(taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

ours_port=$(free_port)
taskset -c "$server_core" "$bin" "$ours_port" >"$work/ours.log" 2>&1 &
pids+=($!)
wait_port "$ours_port"
read -r ours_rps ours_p99 < <(measure "$ours_port")
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true

nginx_port=$(free_port)
mkdir -p "$work/nginx"
user_line=""; [ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
worker_cpu_affinity 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "hello world\n"; }
  }
}
CONF
taskset -c "$server_core" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"
read -r nginx_rps nginx_p99 < <(measure "$nginx_port")

awk -v orps="$ours_rps" -v op99="$ours_p99" -v nrps="$nginx_rps" -v np99="$nginx_p99" -v c="$conns" -v s="$secs" 'BEGIN {
  printf "wrk keep-alive, %d connections, %d s, server on one core\n", c, s
  printf "%-12s %12s %10s\n", "server", "req/s", "p99 ms"
  printf "%-12s %12.0f %10.3f\n", "HttpServer", orps, op99
  printf "%-12s %12.0f %10.3f\n", "nginx", nrps, np99
  printf "ratio req/s HttpServer/nginx: %.2f (goal >= 0.50)\n", orps / nrps
  printf "ratio p99   HttpServer/nginx: %.2f (goal <= 2.00)\n", op99 / np99
}'
