#!/usr/bin/env bash
# One full certificate renewal of the mobile service (our acme-client with lego underneath, the
# token served by the "acme" handler, the rows stored, the chain built, the TLS listener switched)
# against Debian's lego run directly against the same pebble ACME server on the same webroot
# (served on the same port by nginx), in one run and in turns. The service's time
# is taken from its own log: from "AcmeClientWrapper::start" to "renewCertificateFinished: end",
# and, of that, the part after the client ended (store, chain, listener switch). Goal: the service
# adds at most 200 ms to lego's time. Runs in a private mount namespace whose /etc/hosts maps the
# test domain to the loopback address; needs root. pebble and nginx run on the server cores of
# QUV_BENCH_CORES (bench/cores.sh), the service, our acme-client and lego on the client cores.
#   usage: bench/acme.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-7}"
build="${QUV_BUILD_DIR:-build-release}"
root=$(pwd)
for b in "$build/bench/bench_acme" "$build/bench/bench_summary" "$build/bin/quvmobileservice" "$build/bin/acme-client"; do
  [ -x "$b" ] || { echo "acme bench: $b missing (run scripts/bench.sh acme)"; exit 1; }
done
if [ -z "${QUV_ACME_BENCH_NAMESPACE:-}" ]; then
  exec unshare --mount --propagation private env QUV_ACME_BENCH_NAMESPACE=1 bash "$0" "$@"
fi
source bench/cores.sh
source bench/nginxref.sh
bench_prepare
domain=acme.test
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$domain" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

plain=$(free_port); secure=$(free_port); acme=$(free_port); management=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls.key" -out "$work/tls.pem" -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
cat >"$work/pebble.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$acme", "managementListenAddress": "127.0.0.1:$management",
  "certificate": "$work/tls.pem", "privateKey": "$work/tls.key", "httpPort": $plain, "tlsPort": $secure,
  "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 taskset -c "$server_cores" pebble -config "$work/pebble.json" >"$work/pebble.log" 2>&1 &
pids+=($!)
wait_port "$acme" || { echo "acme bench: pebble did not listen"; cat "$work/pebble.log"; exit 1; }

# The service as run.sh starts it, SQLite, its challenge directory in the scratch folder's tmp.
mkdir -p "$work/settings" "$work/data" "$work/xdg/QuvZarn" "$work/programs" "$work/tmp"
cp "$build/bin/quvmobileservice" "$build/bin/acme-client" "$work/programs/"
printf 'companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = %s\nlanguage = en\n' \
  "$work/service.db" >"$work/settings/quvservices.ini"
printf '[General]\nDataDir=%s\n' "$work/data" >"$work/xdg/QuvZarn/Server.conf"
"$build/bench/bench_acme" "sqlite://$work/service.db"
webroot="$work/tmp/quvacme"
email=ops@$domain
directory="https://127.0.0.1:$acme/dir"
password=$(head -c 24 /dev/urandom | base64)

# Milliseconds of the day from a log line's stamp ("yyyy-MM-dd hh:mm:ss.zzz").
stamp() { awk -v pattern="$1" 'index($0, pattern) {split($2, t, ":"); printf "%.0f\n", (t[1] * 3600 + t[2] * 60 + t[3]) * 1000; exit}'; }

# One order with the webroot served by nginx: lego itself, or (with "client") our acme-client
# around it as the service runs it.
lego_round() {
  rm -rf "$work/lego" "$webroot/mobile_certificate".*; mkdir -p "$webroot"
  nginx_port=$plain
  start_nginx_with "$server_core" "  server { listen 127.0.0.1:$plain; root $webroot; }"
  local server=${pids[-1]}
  wait_port "$plain"
  local start end
  start=$(date +%s%N)
  if [ "${1:-}" = client ]; then
    QUV_ACME_DIRECTORY_URL="$directory" QUV_ACME_EMAIL="$email" QUV_ACME_CA_BUNDLE="$work/tls.pem" \
      on_clients "$work/programs/acme-client" sign -c -D "$domain" -P "$webroot" -k "$webroot/mobile_certificate.key" \
      -o "$webroot/mobile_certificate.crt" -u "$webroot/mobile_certificate.user.key" >"$work/lego.log" 2>&1
  else
    LEGO_CA_CERTIFICATES="$work/tls.pem" on_clients lego --accept-tos --server "$directory" --email "$email" --domains "$domain" \
      --key-type rsa2048 --http --http.webroot "$webroot" --path "$work/lego" run >"$work/lego.log" 2>&1
  fi || { kill "$server"; echo "acme bench: the order failed"; tail -5 "$work/lego.log"; exit 1; }
  end=$(date +%s%N)
  kill "$server"; wait "$server" 2>/dev/null || true
  unset 'pids[-1]'
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$plain") 2>/dev/null || break; sleep 0.05; done
  echo $(((end - start) / 1000000))
}

service_round() {
  rm -f "$webroot/mobile_certificate.user.key"
  rm -rf "$work/data"/*/log "$work"/*.log
  (umask 077 && printf 'logLevel = Debug\nmobileHttpPort = %s\nmobileHttpsPort = %s\nuseLetsEncryptCertificate = true\nmobileServer = https://%s:%s\nacmeDirectoryUrl = %s\nacmeEmail = %s\nacmeCaBundle = %s\ninitialPoolSize = 1\nproxyPassword = %s\n' \
    "$plain" "$secure" "$domain" "$secure" "$directory" "$email" "$work/tls.pem" "$password" \
    >"$work/settings/quvmobileservice.ini")
  (cd "$work" && XDG_CONFIG_DIRS="$work/xdg" TMPDIR="$work/tmp" QT_LOGGING_RULES="quv.mobile.debug=false" \
    exec taskset -c "$client_cores" "$work/programs/quvmobileservice" -e -home "$work/settings" >"$work/service.out" 2>&1) &
  local service=$!
  local log
  for _ in $(seq 600); do
    log=$(cat "$work/service.out" "$work"/*.log "$work/data"/*/log/*.log 2>/dev/null || true)
    grep -q 'MobileService::renewCertificateFinished: end' <<<"$log" && break
    sleep 0.05
  done
  kill "$service"; wait "$service" 2>/dev/null || true
  grep -q 'renewCertificateFinished: setServerCertificate= true' <<<"$log" \
    || { echo "acme bench: the renewal did not succeed"; tail -20 <<<"$log"; exit 1; }
  local t0 t1 t2
  t0=$(stamp 'AcmeClientWrapper::start:' <<<"$log")
  t1=$(stamp 'AcmeClientWrapper::processFinished:' <<<"$log")
  t2=$(stamp 'MobileService::renewCertificateFinished: end' <<<"$log")
  echo "$((t2 - t0)) $((t2 - t1))"
}

lego_round >/dev/null; lego_round client >/dev/null; service_round >/dev/null       # warm-up, not counted
: >"$work/total"; : >"$work/post"; : >"$work/client"
for _ in $(seq "$rounds"); do
  echo "1 $(lego_round)" >>"$work/total"
  echo "$(lego_round client)" >>"$work/client"
  read -r total post < <(service_round)
  echo "0 $total" >>"$work/total"
  echo "0 $post" >>"$work/post"
done
echo
echo "$rounds rounds in turns after a warm-up of each; pebble with PEBBLE_VA_NOSLEEP=1 on loopback, RSA 2048 keys, a new account each round"
echo "one renewal, ms: the service (our acme-client and lego, token, store, chain, listener switch) against lego alone:"
"$build/bench/bench_summary" ms quvmobileservice lego 0 at-most <"$work/total" || true
echo "rounds, ms (service | lego): $(awk '$1 == 0 {printf "%s ", $2}' "$work/total")| $(awk '$1 == 1 {printf "%s ", $2}' "$work/total")"
median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
post=$(awk '{print $2}' "$work/post" | median)
echo "of the service's time, after the client ended (store, chain, listener switch): median $post ms"
echo "our acme-client alone on the same webroot, rounds, ms: $(tr '\n' ' ' <"$work/client")(median $(median <"$work/client") ms)"
# lego finishes an order either at once or after waiting out its 5 s poll, whichever way its first
# poll meets pebble's validation; that race, not the service, makes the two modes. The sides are
# compared within a mode, the service's part also directly.
for mode in fast slow; do
  pick() { awk -v side="$1" -v mode="$mode" '$1 == side && ((mode == "fast") == ($2 < 3000)) {print $2}' "$work/total" | median; }
  ours=$(pick 0); theirs=$(pick 1)
  if [ "$ours" = - ] || [ "$theirs" = - ]; then
    echo "$mode rounds (order $( [ $mode = fast ] && echo 'under' || echo 'over') 3 s): not both sides had one"
    continue
  fi
  added=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a - b}')
  verdict=$(awk -v a="$added" 'BEGIN {print (a <= 200) ? "met" : "MISSED"}')
  echo "$mode rounds: service median $ours ms, lego median $theirs ms: the service adds $added ms (goal: at most 200 ms) -> $verdict"
done
