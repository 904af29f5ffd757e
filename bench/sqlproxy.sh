#!/usr/bin/env bash
# pgbench (select-only, CLIENTS clients, SECONDS per round) directly against a PostgreSQL cluster
# and through the gateway's SQL proxy (bench_sqlproxy gateway), reached by a forwarder that
# hands every pgbench connection to its own channel over SqlProxyClient's WebSocket transport.
# Rounds alternate, after a warm-up of each, with a third side in each round: pgbench through two
# bare relays chained, the floor of a path with two processes between; then connection set-up (pgbench -C) both ways, and
# the proxied run again while 50 set-ups to an unreachable database host are in progress.
# The cluster, the forwarder, the gateway and the relays run on the server cores of
# QUV_BENCH_CORES (bench/cores.sh), pgbench and the set-up storm on the client cores.
# usage: bench/sqlproxy.sh [SECONDS [CLIENTS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"; clients="${2:-8}"; rounds="${3:-3}"
dir="${QUV_BUILD_DIR:-build-release}/bench"
for b in bench_sqlproxy bench_summary; do
  [ -x "$dir/$b" ] || { echo "sqlproxy bench: $dir/$b missing (run scripts/bench.sh sqlproxy)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/pgcluster.sh"
source "$(dirname "$0")/nginxref.sh"
bench_prepare
trap '[ -s "$work/pgbench.err" ] && tail -5 "$work/pgbench.err" >&2' ERR
PGBENCH=$(ls /usr/lib/postgresql/*/bin/pgbench | sort -V | tail -n 1)
url="$QUV_TEST_PG_URL"
pg_host=$(python3 -c "import sys,urllib.parse as u; print(u.urlparse(sys.argv[1]).hostname)" "$url")
pg_port=$(python3 -c "import sys,urllib.parse as u; print(u.urlparse(sys.argv[1]).port or 5432)" "$url")
export PGPASSWORD=$(python3 -c "import sys,urllib.parse as u; print(u.urlparse(sys.argv[1]).password or '')" "$url")
pg_user=$(python3 -c "import sys,urllib.parse as u; print(u.urlparse(sys.argv[1]).username)" "$url")
pg_settings
on_clients "$PGBENCH" -i -q -s 10 -h "$pg_host" -p "$pg_port" -U "$pg_user" postgres >/dev/null 2>&1

gw_port=$(free_port)
taskset -c "$server_cores" "$dir/bench_sqlproxy" gateway "$gw_port" "$pg_host" "$pg_port" >"$work/gateway.log" 2>&1 &
pids+=($!)
fw_port=$(free_port)
taskset -c "$server_cores" "$dir/bench_sqlproxy" forwarder "$fw_port" "$gw_port" >"$work/forwarder.log" 2>&1 &
pids+=($!)
# The floor of the proxied path's shape: two processes between pgbench and the cluster (as the
# forwarder and the gateway are), each only copying bytes, a blocking thread per direction.
r1_port=$(free_port)
taskset -c "$server_cores" "$dir/bench_sqlproxy" relay "$r1_port" "$pg_port" >"$work/relay1.log" 2>&1 &
pids+=($!)
r2_port=$(free_port)
taskset -c "$server_cores" "$dir/bench_sqlproxy" relay "$r2_port" "$r1_port" >"$work/relay2.log" 2>&1 &
pids+=($!)
wait_port "$gw_port"; wait_port "$fw_port"; wait_port "$r1_port"; wait_port "$r2_port"

# One round: "tps latency-ms".
run() {
  on_clients "$PGBENCH" -n -S -c "$clients" -j 2 -T "$2" $3 -h 127.0.0.1 -p "$1" -U "$pg_user" postgres 2>/dev/null |
    awk '/latency average/ {lat=$4} /^tps/ {tps=$3} END {print tps, lat}'
}
run "$pg_port" 2 "" >/dev/null; run "$fw_port" 2 "" >/dev/null   # warm-up, not counted
: >"$work/tps"; : >"$work/lat"; : >"$work/ftps"; : >"$work/flat"
for _ in $(seq "$rounds"); do
  read -r t l < <(run "$pg_port" "$secs" ""); echo "1 $t" >>"$work/tps"; echo "1 $l" >>"$work/lat"
  echo "1 $t" >>"$work/ftps"; echo "1 $l" >>"$work/flat"
  read -r t l < <(run "$fw_port" "$secs" ""); echo "0 $t" >>"$work/tps"; echo "0 $l" >>"$work/lat"
  read -r t l < <(run "$r2_port" "$secs" ""); echo "0 $t" >>"$work/ftps"; echo "0 $l" >>"$work/flat"
done
echo "pgbench -S, $clients clients on cores $client_cores, $rounds rounds of $secs s in turns; cluster and proxies on $server_cores; proxied: pgbench connection taken over by a SqlProxyClient channel -> ws -> gateway SQL proxy -> cluster"
echo "transactions per second:"
"$dir/bench_summary" tps proxied direct 0.6 at-least <"$work/tps" || true
echo "average latency:"
"$dir/bench_summary" ms proxied direct 2.0 at-most <"$work/lat" || true
echo "floor of that shape on this machine: two bare relays chained (bytes copied, a blocking thread per direction), same rounds:"
"$dir/bench_summary" tps bare-relays direct 0.6 at-least <"$work/ftps" || true
"$dir/bench_summary" ms bare-relays direct 2.0 at-most <"$work/flat" || true
: >"$work/ctps"
read -r t _ < <(run "$pg_port" "$secs" "-C"); echo "1 $t" >>"$work/ctps"
read -r t _ < <(run "$fw_port" "$secs" "-C"); echo "0 $t" >>"$work/ctps"
echo "connection set-up (pgbench -C, a new connection per transaction), transactions per second:"
"$dir/bench_summary" tps proxied direct 0 at-least <"$work/ctps" || true
: >"$work/storm"
for _ in $(seq "$rounds"); do
  read -r t _ < <(run "$fw_port" "$secs" ""); echo "1 $t" >>"$work/storm"
  taskset -c "$client_cores" "$dir/bench_sqlproxy" storm "$gw_port" 50 >"$work/storm.log" 2>&1 &
  storm=$!
  read -r t _ < <(run "$fw_port" "$secs" ""); echo "0 $t" >>"$work/storm"
  wait "$storm" || true
done
echo "proxied relays while 50 set-ups to an unreachable host are in progress ($(cat "$work/storm.log")):"
"$dir/bench_summary" tps with-storm without 0.9 at-least <"$work/storm" || true
