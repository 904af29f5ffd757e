#!/usr/bin/env bash
# The gateway's resource handler against nginx serving the same files, in one run: (a) a 1.3 MB
# script with "Accept-Encoding: gzip, deflate" (nginx: gzip_static with the file pre-compressed),
# (b) the 304 answer for each side's entity tag, (c) a small stylesheet without compression.
# Both on one core, wrk with keep-alive on others, the sides loaded in turns after a warm-up.
# The gateway serves the files from a development disk root open to loopback. Last, the
# resident size of the gateway after 10,000 sessions registered resources and ended.
# usage: bench/pages.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-3}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_gateway bench_summary; do
  [ -x "$dir/$b" ] || { echo "pages bench: $dir/$b missing (run scripts/bench.sh pages)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare

root="$work/root"
mkdir -p "$root"
python3 - "$root" <<'PY'
import random, sys
random.seed(7)
words = ["function", "return", "var", "this", "prototype", "value", "length", "index", "element", "callback"]
with open(sys.argv[1] + "/quvmobile.js", "w") as f:
    n = 0
    while n < 1349430:
        line = "%s %s_%d = %s(%d);\n" % (random.choice(words), random.choice(words), random.randrange(10000),
                                         random.choice(words), random.randrange(1000))
        f.write(line); n += len(line)
with open(sys.argv[1] + "/quvmobile.css", "w") as f:
    f.write("body { margin: 0; font-family: sans-serif; }\n" * 40)
PY
gzip -k -9 "$root/quvmobile.js"

measure() {
  local out
  out=$(taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"$2s" --latency "${@:4}" "http://127.0.0.1:$1$3")
  wrk_figures <<<"$out"
}
etag() { curl -s -D - -o /dev/null "http://127.0.0.1:$1$2" -H 'Accept-Encoding: gzip, deflate' | tr -d '\r' | awk -F': ' 'tolower($1)=="etag" {print $2}'; }

gw_port=$(free_port)
QUV_MOBILE_DISK_ROOT_PATH="$root" QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER="127.0.0.1" \
  taskset -c "$server_core" "$dir/bench_gateway" http "$gw_port" >"$work/gateway.log" 2>&1 &
pids+=($!)
start_nginx "$server_core" "" "root $root; etag on; gzip_static on;" "try_files \$uri =404;"
wait_port "$gw_port"; wait_port "$nginx_port"
gw_tag=$(etag "$gw_port" /quvmobile.js); ng_tag=$(etag "$nginx_port" /quvmobile.js)

enc=(-H "Accept-Encoding: gzip, deflate")
sides=(a "$gw_port" a "$nginx_port" b "$gw_port" b "$nginx_port" c "$gw_port" c "$nginx_port")
run() { # case port seconds
  case "$1" in
    a) measure "$2" "$3" /quvmobile.js "${enc[@]}" ;;
    b) if [ "$2" = "$gw_port" ]; then measure "$2" "$3" /quvmobile.js -H "If-None-Match: $gw_tag"
       else measure "$2" "$3" /quvmobile.js "${enc[@]}" -H "If-None-Match: $ng_tag"; fi ;;
    c) measure "$2" "$3" /quvmobile.css ;;
  esac
}
for ((k = 0; k < ${#sides[@]}; k += 2)); do run "${sides[k]}" "${sides[k+1]}" 1 >/dev/null; done   # warm-up
for k in 0 1 2 3 4 5; do : >"$work/rps$k"; : >"$work/p99$k"; done
for _ in $(seq "$rounds"); do
  for ((k = 0; k < ${#sides[@]}; k += 2)); do
    read -r rps p50 p99 < <(run "${sides[k]}" "${sides[k+1]}" "$secs")
    echo "$rps" >>"$work/rps$((k / 2))"; echo "$p99" >>"$work/p99$((k / 2))"
  done
done
pair() { { sed 's/^/0 /' "$work/$1$2"; sed 's/^/1 /' "$work/$1$3"; }; }
echo "wrk keep-alive, $conns connections, $rounds rounds of $secs s in turns; both servers on core $server_core; nginx 1 worker"
# Like with like: the compressed bodies of (a) and the header names of each answer.
sent() { curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip, deflate' "http://127.0.0.1:$1/quvmobile.js"; }
echo "(a) bodies: gateway $(sent "$gw_port") bytes deflate, nginx $(sent "$nginx_port") bytes gzip"
show_answer gateway "$gw_port" /quvmobile.css
show_answer nginx "$nginx_port" /quvmobile.css
names=("(a) 1.3 MB script, deflate/gzip" "(b) 304 for the entity tag" "(c) small stylesheet, plain")
for n in 0 1 2; do
  echo "${names[n]}: requests per second, gateway against nginx:"
  pair rps $((2 * n)) $((2 * n + 1)) | "$dir/bench_summary" req/s gateway nginx 0.5 at-least || true
  echo "${names[n]}: p99 latency, gateway against nginx:"
  pair p99 $((2 * n)) $((2 * n + 1)) | "$dir/bench_summary" ms gateway nginx 2.0 at-most || true
done
echo "memory of the session resource stores:"
on_servers "$dir/bench_gateway" sessions 10000
