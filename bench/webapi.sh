#!/usr/bin/env bash
# The web API handler against references in one run: (a) GET "/api?wsdl" with deflate and its
# 304 against nginx serving the same deflated bytes as a static file (etag on, the same
# Content-Encoding header added); (b) JSON calls with a session through the handler to one ready
# worker against a plain HttpServer answering the worker's bytes: calls per second and the
# latency the gateway adds (the p50 and p99 medians of both sides), and the CPU time a call of
# every thread of both sides (the gateway's worker included); (c) a burst of 200 "Login" calls with 3 ready workers:
# time to the last answer and the pool size reached. Servers on one core (the first server core of
# QUV_BENCH_CORES, bench/cores.sh), wrk on the client cores, the sides loaded in turns after a
# warm-up round; the burst's program (the gateway, its pool and the callers) on the server
# cores. (b) puts three threads on that core (the
# gateway's main and pool threads, the worker) against the reference's one: when other programs
# load the core, the scheduler's share per thread favours the gateway and the ratio rises (0.88
# once, with the reference at half its quiet speed), so the figure counts on a quiet core only.
# usage: bench/webapi.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-3}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_webapi bench_summary; do
  [ -x "$dir/$b" ] || { echo "webapi bench: $dir/$b missing (run scripts/bench.sh webapi)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare

gw_port=$(free_port); ref_port=$(free_port)
taskset -c "$server_core" "$dir/bench_webapi" gateway "$gw_port" >"$work/gateway.log" 2>&1 &
pids+=($!)
taskset -c "$server_core" "$dir/bench_webapi" reference "$ref_port" >"$work/reference.log" 2>&1 &
pids+=($!)
wait_port "$gw_port"; wait_port "$ref_port"

# The reference serves the very bytes the gateway sends for the compressed WSDL.
mkdir -p "$work/root"
curl -s -H 'Accept-Encoding: deflate' -o "$work/root/api.wsdl" "http://127.0.0.1:$gw_port/api?wsdl"
start_nginx "$server_core" "" "root $work/root; etag on;" "return 404;
    }
    location = /api { types { } default_type text/xml; add_header Content-Encoding deflate; etag on; try_files /api.wsdl =404;"
wait_port "$nginx_port"
etag() { curl -s -D - -o /dev/null -H 'Accept-Encoding: deflate' "http://127.0.0.1:$1/api?wsdl" | tr -d '\r' | awk -F': ' 'tolower($1)=="etag" {print $2}'; }
gw_tag=$(etag "$gw_port"); ng_tag=$(etag "$nginx_port")
session=$(on_clients "$dir/bench_webapi" session "$gw_port")
[ -n "$session" ] || { echo "webapi bench: no session"; exit 1; }
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
LUA

# A call that does not reach the worker is answered by the gateway alone (a session fault, also
# with status 200), which would time something else: the worker's own body must come back.
reached=$(curl -s -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$gw_port/api?method=GetDocuments&sessionId=$session")
[ "$reached" = '{"result":"ok","documents":[1,2,3]}' ] || { echo "webapi bench: the call did not reach the worker: $reached"; exit 1; }

measure() { # port seconds target [wrk args]
  local out
  out=$(taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"$2s" --latency "${@:4}" "http://127.0.0.1:$1$3")
  wrk_figures <<<"$out"
}
enc=(-H "Accept-Encoding: deflate")
call="/api?method=GetDocuments&sessionId=$session"
sides=(a "$gw_port" a "$nginx_port" b "$gw_port" b "$nginx_port" c "$gw_port" c "$ref_port")
run() { # case port seconds
  case "$1" in
    a) measure "$2" "$3" "/api?wsdl" "${enc[@]}" ;;
    b) if [ "$2" = "$gw_port" ]; then measure "$2" "$3" "/api?wsdl" "${enc[@]}" -H "If-None-Match: $gw_tag"
       else measure "$2" "$3" "/api?wsdl" "${enc[@]}" -H "If-None-Match: $ng_tag"; fi ;;
    c) measure "$2" "$3" "$call" -s "$work/post.lua" ;;
  esac
}
for ((k = 0; k < ${#sides[@]}; k += 2)); do run "${sides[k]}" "${sides[k+1]}" 1 >/dev/null; done   # warm-up
echo "load before: $(bench_loadavg)"
for k in 0 1 2 3 4 5; do : >"$work/rps$k"; : >"$work/p50$k"; : >"$work/p99$k"; done
# thread_ticks LABEL PID: "LABEL process/thread ticks" for every thread of PID and of the
# processes it started (the gateway's worker), from /proc, so that a call's CPU time shows per
# thread of each side.
thread_ticks() {
  python3 - "$1" "$2" <<'PY'
import os, sys
label, todo, seen = sys.argv[1], [sys.argv[2]], []
while todo:
    pid = todo.pop()
    seen.append(pid)
    # Each thread lists the children it started itself; the pool thread starts the workers.
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            todo += open(f"/proc/{pid}/task/{tid}/children").read().split()
    except OSError:
        pass
ticks = {}
for pid in seen:
    try:
        process = open(f"/proc/{pid}/comm").read().strip()
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        continue
    for tid in tasks:
        try:
            stat = open(f"/proc/{pid}/task/{tid}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        # The workers may carry the gateway's program name: a started process is named as one.
        owner = process if pid == seen[0] else "started:" + process
        name = owner + "/" + stat[stat.index("(") + 1:stat.rindex(")")].replace(" ", "_")
        ticks[name] = ticks.get(name, 0) + int(fields[11]) + int(fields[12])
for name, t in sorted(ticks.items()):
    print(label, name, t)
PY
}
# The JSON call's rounds of each side are bracketed by the CPU ticks of its processes' threads.
: >"$work/ticks"
for _ in $(seq "$rounds"); do
  for ((k = 0; k < ${#sides[@]}; k += 2)); do
    cpu_pid=""
    if [ "${sides[k]}" = c ]; then
      if [ "${sides[k+1]}" = "$gw_port" ]; then cpu_side=gateway; cpu_pid=${pids[0]}; else cpu_side=reference; cpu_pid=${pids[1]}; fi
      thread_ticks "$cpu_side" "$cpu_pid" | sed 's/^/- /' >>"$work/ticks"
    fi
    read -r rps p50 p99 < <(run "${sides[k]}" "${sides[k+1]}" "$secs")
    if [ -n "$cpu_pid" ]; then
      thread_ticks "$cpu_side" "$cpu_pid" | sed 's/^/+ /' >>"$work/ticks"
      echo "calls $cpu_side $(awk -v r="$rps" -v s="$secs" 'BEGIN {printf "%.0f", r * s}')" >>"$work/ticks"
    fi
    echo "$rps" >>"$work/rps$((k / 2))"; echo "$p50" >>"$work/p50$((k / 2))"; echo "$p99" >>"$work/p99$((k / 2))"
  done
done
pair() { { sed 's/^/0 /' "$work/$1$2"; sed 's/^/1 /' "$work/$1$3"; }; }
echo "load after: $(bench_loadavg)"
echo "wrk keep-alive, $conns connections, $rounds rounds of $secs s in turns; servers on core $server_core, wrk on $wrk_cores; nginx 1 worker"
sent() { curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: deflate' "http://127.0.0.1:$1/api?wsdl"; }
echo "(a) bodies: gateway $(sent "$gw_port") bytes, nginx $(sent "$nginx_port") bytes, both deflate"
header_names() { curl -s -D - -o /dev/null -H 'Accept-Encoding: deflate' "http://127.0.0.1:$2/api?wsdl" | tr -d '\r' \
  | awk -v side="$1" 'NR==1 {printf "%-8s %s |", side, $0; next} /^$/ {exit} {printf " %s", $1} END {print ""}'; }
header_names gateway "$gw_port"
header_names nginx "$nginx_port"
names=("(a) WSDL, deflate" "(a) 304 for the entity tag" "(b) JSON call with a session (reference: plain HttpServer)")
for n in 0 1 2; do
  echo "${names[n]}: requests per second, gateway against reference:"
  pair rps $((2 * n)) $((2 * n + 1)) | "$dir/bench_summary" req/s gateway reference 0.5 at-least || true
  echo "${names[n]}: p50 latency, gateway against reference (added: the difference of the medians):"
  pair p50 $((2 * n)) $((2 * n + 1)) | "$dir/bench_summary" ms gateway reference 0 at-most || true
  echo "${names[n]}: p99 latency, gateway against reference:"
  pair p99 $((2 * n)) $((2 * n + 1)) | "$dir/bench_summary" ms gateway reference 0 at-most || true
done
echo "(b) CPU time per call, all counted rounds, by process/thread (from /proc; $(getconf CLK_TCK) ticks a second):"
awk -v hz="$(getconf CLK_TCK)" '
  $1 == "-" {t[$2 " " $3] -= $4} $1 == "+" {t[$2 " " $3] += $4} $1 == "calls" {calls[$2] += $3}
  END {
    for (k in t) { split(k, a, " "); if (calls[a[1]] > 0) { us = t[k] * 1e6 / hz / calls[a[1]]; total[a[1]] += us; if (us >= 0.05) printf "  %-9s %-36s %7.2f us\n", a[1], a[2], us } }
    for (s in total) printf "  %-9s %-36s %7.2f us\n", s, "(all threads)", total[s]
  }' "$work/ticks" | sort
# The programs' own count, over the stretches in which calls arrived (their last line each).
echo "    as the programs count it themselves:"
grep -h '^cpu per call' "$work/gateway.log" | tail -n 1 | sed 's/^/  /' || true
grep -h '^cpu per call' "$work/reference.log" | tail -n 1 | sed 's/^/  /' || true
echo "(c) burst, on cores $server_cores:"
on_servers "$dir/bench_webapi" burst 200 3
