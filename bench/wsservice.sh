#!/usr/bin/env bash
# The web-services front end against nginx, in one run.
# Proxy: wrk with keep-alive through our front end to a pool of 3 back ends answering a small
# fixed body, against nginx (one worker) as reverse proxy to 3 bench_httpserver processes
# answering the same body. Resources: the compiled-in 500 KB script with "Accept-Encoding:
# deflate", and its revalidation with the tag of that representation (304), against nginx
# serving the same file with gzip at our compression level (9) and with If-None-Match.
# Every server process of both sides runs on one core (the first server core of QUV_BENCH_CORES,
# bench/cores.sh), wrk on the client cores; the sides are loaded
# in turns after a warm-up round of each.
# usage: bench/wsservice.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-5}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_wsservice bench_wsservice_backend bench_httpserver bench_summary; do
  [ -x "$dir/$b" ] || { echo "wsservice bench: $dir/$b missing (run scripts/bench.sh wsservice)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare
body="GET /svc/hello "

# One round: requests per second, p50 and p99 in ms.
measure() {
  local port=$1 secs=$2 path=$3; shift 3
  local out
  out=$(taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"${secs}s" --latency "$@" "http://127.0.0.1:$port$path")
  wrk_figures <<<"$out"
}

"$dir/bench_wsservice" script "$work/big.js"
mkdir -p "$work/www/bench"; mv "$work/big.js" "$work/www/bench/big.js"

front_port=$(free_port)
taskset -c "$server_core" "$dir/bench_wsservice" front "$front_port" >"$work/front.log" 2>&1 &
pids+=($!)
upstreams=""
for _ in 1 2 3; do
  p=$(free_port)
  taskset -c "$server_core" "$dir/bench_httpserver" "$p" quvhs "$body" >/dev/null 2>&1 &
  pids+=($!)
  upstreams+="    server 127.0.0.1:$p;"$'\n'
  wait_port "$p"
done
nginx_port=$(free_port)
# Our pool keeps its channels to the back ends open; so does nginx to its upstreams.
start_nginx_with "$server_core" "  types { application/javascript js; }
  upstream backends {
$upstreams    keepalive 32;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location /svc/ { proxy_pass http://backends; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
    location /bench/ { root $work/www; gzip on; gzip_comp_level 9; gzip_min_length 0; gzip_types application/javascript; }
  }"
wait_port "$front_port"; wait_port "$nginx_port"
for _ in $(seq 200); do grep -q ready "$work/front.log" && break; sleep 0.05; done
grep -q ready "$work/front.log" || { echo "wsservice bench: the back ends did not start"; cat "$work/front.log"; exit 1; }

ours_tag=$(curl -s -D - -o /dev/null -H 'Accept-Encoding: deflate' "http://127.0.0.1:$front_port/bench/big.js" | tr -d '\r' | awk -F': ' 'tolower($1)=="etag" {print $2}')
nginx_tag=$(curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/bench/big.js" | tr -d '\r' | awk -F': ' 'tolower($1)=="etag" {print $2}')
[ -n "$ours_tag" ] && [ -n "$nginx_tag" ] || { echo "wsservice bench: no ETag (ours '$ours_tag', nginx '$nginx_tag')"; exit 1; }
show_answer front "$front_port" /svc/hello
show_answer nginx "$nginx_port" /svc/hello
printf 'script: %d bytes, deflated by us %d bytes, gzipped by nginx %d bytes\n' "$(stat -c %s "$work/www/bench/big.js")" \
  "$(curl -s -H 'Accept-Encoding: deflate' "http://127.0.0.1:$front_port/bench/big.js" | wc -c)" \
  "$(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/bench/big.js" | wc -c)"
for check in "$front_port deflate $ours_tag" "$nginx_port gzip $nginx_tag"; do
  set -- $check
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Accept-Encoding: $2" -H "If-None-Match: $3" "http://127.0.0.1:$1/bench/big.js")
  [ "$code" = 304 ] || { echo "wsservice bench: revalidation on port $1 answered $code"; exit 1; }
done

sides=("proxy-ours|$front_port|/svc/hello|"
       "proxy-nginx|$nginx_port|/svc/hello|"
       "deflate-ours|$front_port|/bench/big.js|Accept-Encoding: deflate"
       "gzip-nginx|$nginx_port|/bench/big.js|Accept-Encoding: gzip"
       "304-ours|$front_port|/bench/big.js|Accept-Encoding: deflate|If-None-Match: $ours_tag"
       "304-nginx|$nginx_port|/bench/big.js|Accept-Encoding: gzip|If-None-Match: $nginx_tag")
round_sides() {   # round_sides SECONDS count|warm
  local secs=$1 mode=$2 i=0 side
  for side in "${sides[@]}"; do
    IFS='|' read -r _ port path h1 h2 <<<"$side"
    local headers=()
    [ -n "${h1:-}" ] && headers+=(-H "$h1")
    [ -n "${h2:-}" ] && headers+=(-H "$h2")
    read -r rps p50 p99 < <(measure "$port" "$secs" "$path" "${headers[@]}")
    if [ "$mode" = count ]; then echo "$rps" >>"$work/rps$i"; echo "$p99" >>"$work/p99$i"; fi
    i=$((i + 1))
    # wrk leaves up to one compression per connection queued when it stops; let it drain so
    # that it does not load the next side.
    case "$side" in deflate-*|gzip-*) sleep "$settle" ;; esac
  done
}
settle=$(( conns / 16 + 1 ))
for i in 0 1 2 3 4 5; do : >"$work/rps$i"; : >"$work/p99$i"; done
round_sides 1 warm
for _ in $(seq "$rounds"); do round_sides "$secs" count; done
pair() { { sed 's/^/0 /' "$work/$1$2"; sed 's/^/1 /' "$work/$1$3"; }; }

echo
echo "wrk keep-alive, $conns connections, $rounds rounds of $secs s in turns; all server processes on core $server_core; nginx 1 worker"
echo "requests per second through the front end to 3 back ends, against nginx proxying to 3 HttpServer upstreams:"
pair rps 0 1 | "$dir/bench_summary" req/s front-end nginx 0.5 at-least || true
echo "p99 latency of the same:"
pair p99 0 1 | "$dir/bench_summary" ms front-end nginx 2.0 at-most || true
echo "requests per second, the 500 KB script deflated at level 9, against nginx gzip level 9:"
pair rps 2 3 | "$dir/bench_summary" req/s front-end nginx 0.5 at-least || true
echo "requests per second, its revalidation (304), against nginx with If-None-Match:"
pair rps 4 5 | "$dir/bench_summary" req/s front-end nginx 0.5 at-least || true
