#!/usr/bin/env bash
# The mobile service's HTTPS listener against nginx with the same certificate chain (server and
# intermediate, RSA 2048, made now) and the same cipher list, in one run: full TLS handshakes per
# second (openssl s_time -new) and keep-alive HTTPS requests per second of the gateway's small
# 403 answer (wrk, PATCH requests, which no handler takes now that every GET goes to the resource
# files; nginx answers 403 with the same header names and its short error page). Both servers on the
# same single core (the first server core of QUV_BENCH_CORES, bench/cores.sh), the clients on the
# client cores; the sides are loaded in turns after a warm-up round
# of each. The service runs as run.sh starts it (-e -home <settings>, SQLite), with debug lines off.
# usage: bench/mobiletls.sh [SECONDS-PER-ROUND [CONNECTIONS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"; conns="${2:-64}"; rounds="${3:-5}"
build="${QUV_BUILD_DIR:-build-release}"
dir="$build/bench"
for b in "$dir/bench_mobiletls" "$dir/bench_summary" "$build/bin/quvmobileservice"; do
  [ -x "$b" ] || { echo "mobiletls bench: $b missing (run scripts/bench.sh mobiletls)"; exit 1; }
done
source "$(dirname "$0")/cores.sh"
source "$(dirname "$0")/nginxref.sh"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
bench_at_exit cleanup

# The chain: root, intermediate, server certificate for 127.0.0.1.
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj "/CN=Bench Root" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/CN=Bench Intermediate" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >inter.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile inter.ext -out inter.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 -extfile server.ext -out server.pem 2>/dev/null
cat server.pem server.key >server-with-key.pem
cat server.pem inter.pem >chain.pem
cd - >/dev/null

# The service's settings and data as run.sh makes them, in the scratch folder.
mkdir -p "$work/settings" "$work/data" "$work/xdg/QuvZarn" "$work/programs"
cp "$build/bin/quvmobileservice" "$work/programs/"
printf 'companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = %s\nlanguage = en\n' \
  "$work/service.db" >"$work/settings/quvservices.ini"
printf '[General]\nDataDir=%s\n' "$work/data" >"$work/xdg/QuvZarn/Server.conf"
id=$("$dir/bench_mobiletls" "sqlite://$work/service.db" "$work/server-with-key.pem" "$work/inter.pem")
ours_port=$(free_port)
(umask 077 && printf 'logLevel = Warning\nmobileHttpsPort = %s\nsslCertificate = %s|bench\ninitialPoolSize = 1\nproxyPassword = %s\n' \
  "$ours_port" "$id" "$(head -c 24 /dev/urandom | base64)" >"$work/settings/quvmobileservice.ini")
XDG_CONFIG_DIRS="$work/xdg" TMPDIR="$work" taskset -c "$server_core" "$work/programs/quvmobileservice" -e -home "$work/settings" \
  >"$work/service.out" 2>&1 &
pids+=($!)

# nginx: one worker, the same chain and the cipher list the service keeps (OpenSSL's default
# without RC4 and the finite-field Diffie-Hellman suites), no session reuse.
start_nginx "$server_core" ssl "ssl_certificate $work/chain.pem; ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_ciphers DEFAULT:!RC4:!kDHE:!DH; ssl_session_cache off; ssl_session_tickets off;" \
  'add_header Access-Control-Allow-Origin * always; return 403 "";'
wait_port "$ours_port" || { echo "mobiletls bench: the service did not listen"; cat "$work/service.out"; exit 1; }
wait_port "$nginx_port"

for side in "quvmobileservice $ours_port" "nginx $nginx_port"; do
  set -- $side
  shown=$(openssl s_client -connect "127.0.0.1:$2" -showcerts </dev/null 2>/dev/null)
  printf '%-16s chain of %d certificates, %s; answer: %s\n' "$1" "$(grep -c 'BEGIN CERTIFICATE' <<<"$shown")" \
    "$(grep -m1 -o 'Cipher is .*' <<<"$shown")" \
    "$(curl -sk -i -X PATCH "https://127.0.0.1:$2/" | tr -d '\r' | awk 'NR==1 {printf "%s |", $0; next} /^$/ {exit} {printf " %s", $1}')"
done

handshakes() {
  taskset -c "$client_cores" openssl s_time -connect "127.0.0.1:$1" -new -time "$2" 2>/dev/null |
    awk '/connections in [0-9.]+ real seconds/ {for (i = 1; i <= NF; i++) if ($i == "real") {print $1 / $(i - 1); exit}}'
}
echo 'wrk.method = "PATCH"' >"$work/patch.lua"
requests() {
  taskset -c "$client_cores" wrk -t4 -c"$conns" -d"$2s" -s "$work/patch.lua" "https://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'
}
handshakes "$ours_port" 1 >/dev/null; handshakes "$nginx_port" 1 >/dev/null      # warm-up, not counted
requests "$ours_port" 1 >/dev/null; requests "$nginx_port" 1 >/dev/null
: >"$work/hs"; : >"$work/rps"
for _ in $(seq "$rounds"); do
  echo "0 $(handshakes "$ours_port" "$secs")" >>"$work/hs"
  echo "1 $(handshakes "$nginx_port" "$secs")" >>"$work/hs"
  echo "0 $(requests "$ours_port" "$secs")" >>"$work/rps"
  echo "1 $(requests "$nginx_port" "$secs")" >>"$work/rps"
done
echo
echo "servers on core $server_core, clients on cores $client_cores; $rounds rounds of $secs s in turns; nginx 1 worker, TLS 1.2 and 1.3, ssl_ciphers DEFAULT:!RC4:!kDHE:!DH, no session cache or tickets"
echo "full TLS handshakes per second (openssl s_time -new), quvmobileservice against nginx:"
"$dir/bench_summary" hs/s quvmobileservice nginx 0.8 at-least <"$work/hs" || true
echo "keep-alive HTTPS PATCH requests per second (wrk, $conns connections), quvmobileservice against nginx:"
"$dir/bench_summary" req/s quvmobileservice nginx 0.5 at-least <"$work/rps" || true
