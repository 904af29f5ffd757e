#!/usr/bin/env bash
# The QR code of a two-factor enrolment: "getTwoFAQrCode" of the gateway (a POST with the link's
# token; per request the handler deciphers token and stored secret, reads the user's row from
# SQLite, draws the code and encodes the PNG) against nginx serving the same PNG bytes as a
# static file. Both on one core, wrk with keep-alive on others, the sides in turns after a
# warm-up.
# usage: bench/twofaqr.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-3}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_twofaqr bench_summary; do
  [ -x "$dir/$b" ] || { echo "twofaqr bench: $dir/$b missing (run scripts/bench.sh twofaqr)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare

mkdir -p "$work/gateway"
gw_port=$(free_port)
taskset -c "$server_core" "$dir/bench_twofaqr" "$gw_port" "$work/gateway" >"$work/gateway.log" 2>&1 &
pids+=($!)
wait_port "$gw_port" || { echo "twofaqr bench: the gateway did not start"; cat "$work/gateway.log"; exit 1; }
start_nginx "$server_core" "" "root $work/gateway/root; etag off;" "try_files \$uri =404;"
wait_port "$nginx_port"

body=$(cat "$work/gateway/body.json")
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
measure() { # port seconds path [wrk options]
  local out
  out=$(taskset -c "$wrk_cores" wrk -t4 -c"$conns" -d"$2s" --latency "${@:4}" "http://127.0.0.1:$1$3")
  wrk_figures <<<"$out"
}
run() { # side seconds
  if [ "$1" = 0 ]; then measure "$gw_port" "$2" /twofa/getTwoFAQrCode -s "$work/post.lua"
  else measure "$nginx_port" "$2" /qr.png; fi
}

# Like with like: the same picture on both sides.
ours=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary @"$work/gateway/body.json" \
  "http://127.0.0.1:$gw_port/twofa/getTwoFAQrCode" | sha1sum | cut -c1-40)
theirs=$(curl -s "http://127.0.0.1:$nginx_port/qr.png" | sha1sum | cut -c1-40)
[ "$ours" = "$theirs" ] || { echo "twofaqr bench: the two sides answer different pictures"; exit 1; }

run 0 1 >/dev/null; run 1 1 >/dev/null   # warm-up
: >"$work/rps0"; : >"$work/rps1"; : >"$work/p990"; : >"$work/p991"
for _ in $(seq "$rounds"); do
  for side in 0 1; do
    read -r rps p50 p99 < <(run "$side" "$secs")
    echo "$rps" >>"$work/rps$side"; echo "$p99" >>"$work/p99$side"
  done
done
echo "wrk keep-alive, $conns connections, $rounds rounds of $secs s in turns; both servers on core $server_core; nginx 1 worker, static file"
echo "picture: $(stat -c %s "$work/gateway/root/qr.png") bytes PNG, 100 x 100, the same bytes on both sides"
heads() { tr -d '\r' | awk 'NR==1 {printf "%s |", $0; next} /^$/ {exit} {printf " %s", $1}'; }
echo "gateway: $(curl -s -D - -o /dev/null -X POST --data-binary @"$work/gateway/body.json" "http://127.0.0.1:$gw_port/twofa/getTwoFAQrCode" | heads)"
echo "nginx:   $(curl -s -D - -o /dev/null "http://127.0.0.1:$nginx_port/qr.png" | heads)"
pair() { { sed 's/^/0 /' "$work/$1"0; sed 's/^/1 /' "$work/$1"1; }; }
echo "getTwoFAQrCode: requests per second, gateway against nginx (static PNG):"
pair rps | "$dir/bench_summary" req/s gateway nginx 0 at-least || true
echo "getTwoFAQrCode: p99 latency, gateway against nginx:"
pair p99 | "$dir/bench_summary" ms gateway nginx 1000 at-most || true
