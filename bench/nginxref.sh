# Shared by the HTTP benchmarks (sourced): loopback port helpers and the nginx reference, one
# worker process, `return 200 "hello world\n"`, server_tokens off, on the given core.
# Expects $work (a scratch folder) and the pids array of the caller.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# start_nginx CORE [LOCATION]: starts the reference and sets nginx_port; LOCATION replaces the
# body of "location /" (the hello answer).
start_nginx() {
  local location="${2:-default_type text/plain; return 200 \"hello world\\n\";}"
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  local user_line=""; [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
worker_cpu_affinity 1;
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
  server {
    listen 127.0.0.1:$nginx_port;
    location / { $location }
  }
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
