#!/usr/bin/env bash
# One CGI run per request: the gateway's /cgi-bin against lighttpd with mod_cgi, both running the
# same program (the tests' stand-in for the worker, which answers with a small JSON body of what
# it was given). wrk with 4 connections and keep-alive; each server pinned to one core (the first server core of QUV_BENCH_CORES,
# bench/cores.sh), wrk on the client cores; the sides are loaded in turns after a warm-up round of each.
# usage: bench/cgi.sh [SECONDS-PER-ROUND [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; rounds="${2:-5}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_cgi bench_cgi_child bench_summary; do
  [ -x "$dir/$b" ] || { echo "cgi bench: $dir/$b missing (run scripts/bench.sh cgi)"; exit 1; }
done
command -v lighttpd >/dev/null || { echo "cgi bench: lighttpd missing (QUV_BENCH=1 scripts/install-deps.sh)"; exit 1; }
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare
child=$(cd "$dir" && pwd)/bench_cgi_child

measure() {
  local out
  out=$(taskset -c "$wrk_cores" wrk -t2 -c4 -d"$2s" --latency "http://127.0.0.1:$1/cgi-bin/x?fake=echo")
  wrk_figures <<<"$out" | awk '{print $1, $3}'
}

gw_port=$(free_port)
taskset -c "$server_core" "$dir/bench_cgi" "$gw_port" "$child" >"$work/gateway.log" 2>&1 &
pids+=($!)
lt_port=$(free_port)
mkdir -p "$work/www"
cat >"$work/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi")
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $lt_port
server.errorlog = "$work/lighttpd-error.log"
server.max-keep-alive-requests = 1000000
alias.url = ("/cgi-bin/x" => "$child")
cgi.assign = ("" => "")
CONF
taskset -c "$server_core" lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
wait_port "$gw_port"; wait_port "$lt_port"

show_answer gateway "$gw_port" "/cgi-bin/x?fake=echo"
show_answer lighttpd "$lt_port" "/cgi-bin/x?fake=echo"
for port in "$gw_port" "$lt_port"; do measure "$port" 1 >/dev/null; done   # warm-up, not counted
: >"$work/rps"; : >"$work/p99"
for _ in $(seq "$rounds"); do
  i=0
  for port in "$gw_port" "$lt_port"; do
    read -r rps p99 < <(measure "$port" "$secs")
    echo "$i $rps" >>"$work/rps"; echo "$i $p99" >>"$work/p99"
    i=$((i + 1))
  done
done
echo
echo "wrk keep-alive, 4 connections, $rounds rounds of $secs s in turns; each server on core $server_core; one program run per request"
echo "requests per second, gateway /cgi-bin against lighttpd mod_cgi:"
"$dir/bench_summary" req/s gateway lighttpd 0.7 at-least <"$work/rps" || true
echo "p99 latency (reported):"
"$dir/bench_summary" ms gateway lighttpd 0 at-most <"$work/p99" || true
