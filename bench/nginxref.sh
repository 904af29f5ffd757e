# Shared by the HTTP benchmarks (sourced): their set-up, loopback port helpers and the nginx
# reference, one worker process a core it is given, `return 200 "hello world\n"`, server_tokens off.

source "$(dirname "${BASH_SOURCE[0]}")/cores.sh"

# bench_prepare: a scratch folder $work and the pids array of started servers, which are ended
# (with their children) and removed on exit. The cores come from cores.sh: servers on
# $server_core (one) or $server_cores, the load on $wrk_cores.
bench_prepare() {
  work=$(mktemp -d)
  pids=()
  bench_at_exit bench_cleanup
}
bench_cleanup() {
  for p in "${pids[@]}"; do pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# start_nginx CORES [LISTEN-OPTIONS [SERVER-LINES [LOCATION]]]: starts the reference and sets
# nginx_port. The options follow the listen address ("ssl"), the lines go into the server block
# (certificates, protocols), LOCATION replaces the body of "location /".
start_nginx() {
  local listen_options="${2:-}" server_lines="${3:-}" location="${4:-default_type text/plain; return 200 \"hello world\\n\";}"
  nginx_port=$(free_port)
  start_nginx_with "$1" "  server {
    listen 127.0.0.1:$nginx_port $listen_options;
    $server_lines
    location / { $location }
  }"
}

# start_nginx_with CORES HTTP-BLOCK-LINES [MAIN-LINES]: the reference with these servers and
# upstreams, on $nginx_port, which the caller chose; MAIN-LINES come first in the main context
# (load_module, a stream block). CORES is a core list: one worker a core, each bound to its core,
# as ours get the same cores.
start_nginx_with() {
  mkdir -p "$work/nginx"
  local user_line=""; [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$work/nginx/nginx.conf" <<CONF
${3:-}
$user_line
$(nginx_affinity "$1")
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
$2
}
CONF
  taskset -c "$1" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
}

# show_answer NAME PORT PATH: the answer's size and header names, so a reader sees that like is
# compared with like.
show_answer() {
  local answer
  answer=$(curl -s -i "http://127.0.0.1:$2$3")
  printf '%-12s %3d bytes: %s\n' "$1" "$(printf '%s' "$answer" | wc -c)" \
    "$(printf '%s' "$answer" | tr -d '\r' | awk 'NR==1 {printf "%s |", $0; next} /^$/ {exit} {printf " %s", $1}')"
}

# What a wrk run with --latency printed (standard input), as requests per second, p50 and p99
# in milliseconds.
wrk_figures() {
  awk 'function ms(v) { if (v ~ /us$/) {sub(/us$/,"",v); return v/1000} if (v ~ /ms$/) {sub(/ms$/,"",v); return v} if (v ~ /s$/) {sub(/s$/,"",v); return v*1000} return v }
       /Requests\/sec/ {rps=$2} $1=="50%" {p50=ms($2)} $1=="99%" {p99=ms($2)}
       END {print rps, p50, p99}'
}
