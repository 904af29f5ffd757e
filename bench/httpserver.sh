#!/usr/bin/env bash
# wrk with keep-alive against a server on HttpServer and against nginx (`return 200`,
# server_tokens off), both on loopback, in two set-ups: (1) each pinned to the same single core,
# the first server core (HttpServer with one thread, nginx with one worker), wrk on the client
# cores, CONNECTIONS connections; (2) each on the first four server cores (HttpServer with four
# event-loop threads, nginx with four workers, one per core), wrk on the client cores, four
# times the connections. The cores come from QUV_BENCH_CORES (bench/cores.sh). All servers run for the
# whole time and are loaded in turns, a warm-up round of each first; prints medians and spread
# of requests per second and p99 latency, and the ratios.
# usage: bench/httpserver.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-5}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
bin="$dir/bench_httpserver"
[ -x "$bin" ] || { echo "httpserver bench: $bin missing (run scripts/bench.sh httpserver)"; exit 1; }
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare

# One round: requests per second, p50 and p99 in ms.
measure() { # port seconds wrk-cores connections
  local out
  out=$(taskset -c "$3" wrk -t4 -c"$4" -d"$2s" --latency "http://127.0.0.1:$1/")
  wrk_figures <<<"$out"
}

# memory_per_connection PID PORT COUNT: resident KiB of the process (and its children) before
# and after COUNT kept connections that have each had one answer, and the KiB per connection.
memory_per_connection() {
  python3 - "$1" "$2" "$3" <<'PY'
import socket, sys, subprocess
pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss():
    pids = [str(pid)] + subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    total = 0
    for p in pids:
        for line in open(f"/proc/{p}/status"):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
before = rss()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    held.append(s)
for s in held:
    got = b""
    while b"hello world" not in got:
        got += s.recv(4096)
after = rss()
print(f"{before} KiB before, {after} KiB with {count} connections: {(after - before) / count:.2f} KiB a connection")
PY
}

# rounds_of NAME WRK-CORES CONNECTIONS PORT-A PORT-B: alternating rounds into $work/NAME.{rps,p99}.
rounds_of() {
  measure "$4" 1 "$2" "$3" >/dev/null   # warm-up of each, not counted
  measure "$5" 1 "$2" "$3" >/dev/null
  : >"$work/$1.rps"; : >"$work/$1.p99"
  local rps p50 p99
  for _ in $(seq "$rounds"); do
    read -r rps p50 p99 < <(measure "$4" "$secs" "$2" "$3"); echo "0 $rps" >>"$work/$1.rps"; echo "0 $p99" >>"$work/$1.p99"
    read -r rps p50 p99 < <(measure "$5" "$secs" "$2" "$3"); echo "1 $rps" >>"$work/$1.rps"; echo "1 $p99" >>"$work/$1.p99"
  done
}

# compare NAME WRK-CORES CONNECTIONS OUR-PORT NGINX-PORT GOAL SET-UP OURS NGINX: the rounds, the
# ratios and the memory of a kept connection of the two servers (the last two started).
compare() {
  echo "load before: $(bench_loadavg)"
  rounds_of "$1" "$2" "$3" "$4" "$5"
  echo "load after: $(bench_loadavg)"
  echo "wrk keep-alive, $3 connections, $rounds rounds of $secs s in turns, $7"
  echo "requests per second:"
  "$dir/bench_summary" req/s HttpServer nginx "$6" at-least <"$work/$1.rps" || true
  echo "p99 latency:"
  "$dir/bench_summary" ms HttpServer nginx 2.0 at-most <"$work/$1.p99" || true
  echo "memory, HttpServer $8: $(memory_per_connection "${pids[0]}" "$4" 2000)"
  echo "memory, nginx $9: $(memory_per_connection "${pids[1]}" "$5" 2000)"
}

ours_port=$(free_port)
taskset -c "$server_core" "$bin" "$ours_port" quvhs >"$work/ours.log" 2>&1 &
pids+=($!)
start_nginx "$server_core"
one_nginx=$nginx_port
wait_port "$ours_port"
wait_port "$one_nginx"

# The two answers, header names and byte counts, so a reader sees that like is compared with like.
show_answer HttpServer "$ours_port" /
show_answer nginx "$one_nginx" /
compare one "$wrk_cores" "$conns" "$ours_port" "$one_nginx" 0.8 \
  "each server on core $server_core (HttpServer one thread, nginx 1 worker), wrk on $wrk_cores" "one thread" "1 worker"

if four_cores=$(bench_first_cores "$server_cores" 4) && [ "$client_cores" != "$server_cores" ]; then
  # The one-core pair goes first: the four-core nginx takes its folder.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  four_port=$(free_port)
  taskset -c "$four_cores" "$bin" "$four_port" quvhs "hello world
" 4 >"$work/four.log" 2>&1 &
  pids+=($!)
  start_nginx "$four_cores"
  wait_port "$four_port"
  wait_port "$nginx_port"
  echo
  compare four "$wrk_cores" "$((4 * conns))" "$four_port" "$nginx_port" 0.8 \
    "each server on cores $four_cores (HttpServer four threads, nginx 4 workers, one per core), wrk on $wrk_cores" "four threads" "4 workers"
else
  echo "four-core comparison left out: it needs four server cores and client cores apart (QUV_BENCH_CORES of at least 8 cores; given $bench_cores)"
fi
