#!/usr/bin/env bash
# wrk with keep-alive against a server on HttpServer and against nginx (one worker process,
# `return 200`, server_tokens off), both on loopback and pinned to the same single core, wrk on
# other cores. Both servers run for the whole time and are loaded in turns, a warm-up round of
# each first; prints medians and spread of requests per second and p99 latency, and the ratios.
# usage: bench/httpserver.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-5}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
bin="$dir/bench_httpserver"
[ -x "$bin" ] || { echo "httpserver bench: $bin missing (run scripts/bench.sh httpserver)"; exit 1; }
source "$(dirname "$0")/nginxref.sh"
bench_prepare

# One round: wrk prints "Requests/sec: N" and, with --latency, "99% T" with a unit (to ms here).
measure() {
  local out
  out=$(taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"$2s" --latency "http://127.0.0.1:$1/")
  awk '/Requests\/sec/ {rps=$2}
       $1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; p99=v}
       END {print rps, p99}' <<<"$out"
}

ours_port=$(free_port)
taskset -c "$server_core" "$bin" "$ours_port" quvhs >"$work/ours.log" 2>&1 &
pids+=($!)

start_nginx "$server_core"
wait_port "$ours_port"
wait_port "$nginx_port"

# The two answers, header names and byte counts, so a reader sees that like is compared with like.
show_answer HttpServer "$ours_port" /
show_answer nginx "$nginx_port" /

measure "$ours_port" 1 >/dev/null   # warm-up of each, not counted
measure "$nginx_port" 1 >/dev/null
: >"$work/rps"; : >"$work/p99"
for _ in $(seq "$rounds"); do
  read -r rps p99 < <(measure "$ours_port" "$secs"); echo "0 $rps" >>"$work/rps"; echo "0 $p99" >>"$work/p99"
  read -r rps p99 < <(measure "$nginx_port" "$secs"); echo "1 $rps" >>"$work/rps"; echo "1 $p99" >>"$work/p99"
done

echo "wrk keep-alive, $conns connections, $rounds rounds of $secs s in turns, each server on core $server_core, nginx with 1 worker"
echo "requests per second:"
"$dir/bench_summary" req/s HttpServer nginx 0.5 at-least <"$work/rps" || true
echo "p99 latency:"
"$dir/bench_summary" ms HttpServer nginx 2.0 at-most <"$work/p99" || true
