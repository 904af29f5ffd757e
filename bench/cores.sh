# Sourced by every benchmark script, first. A figure is only comparable with another taken on the
# same cores, and a side left to the scheduler lands wherever a build runs, so every side of a run
# is pinned to the cores given by one setting:
#   QUV_BENCH_CORES   the cores of the run ("8-15", "2,4,6-7"); default the cores this process may
#                     use. The first half (at least one) run the servers, databases and the
#                     references' servers; the rest the load generators and the programs that
#                     drive a benchmark. One core given: both share it, and the run says so.
#   QUV_BENCH_LOAD    N: stress-ng --cpu N on the cores this process may use outside the run's,
#                     the load a build makes beside a benchmark, stopped when the run ends.
# The script itself is pinned to the run's cores, so nothing it starts runs elsewhere.
# Sets: bench_cores, server_cores, client_cores (lists), server_core (the first server core),
# wrk_cores (= client_cores), and exports QUV_BENCH_SERVER_CORES / QUV_BENCH_CLIENT_CORES for the
# benchmark programs. Cleanups are registered with bench_at_exit, never with their own trap.
[ -n "${bench_cores_loaded:-}" ] && return 0
bench_cores_loaded=1
bench_cores="(none chosen)"

# bench_core_numbers LIST: the cores of LIST, one a line, ascending.
bench_core_numbers() {
  local part first last c IFS=,
  for part in $1; do
    [[ "$part" =~ ^[0-9]+(-[0-9]+)?$ ]] || { echo "bench: bad core list '$1'" >&2; return 1; }
    first=${part%-*}; last=${part#*-}
    for ((c = first; c <= last; c++)); do echo "$c"; done
  done | sort -n -u
}

# bench_core_list CORE...: the shortest list naming these ascending cores ("8-11,13").
bench_core_list() {
  local out="" start="" prev="" c
  for c in "$@" end; do
    if [ "$c" != end ] && [ -n "$prev" ] && [ "$c" -eq $((prev + 1)) ]; then prev=$c; continue; fi
    if [ -n "$start" ]; then
      out+="${out:+,}$start"
      [ "$prev" != "$start" ] && out+="-$prev"
    fi
    start=$c; prev=$c
  done
  echo "$out"
}

# bench_first_cores LIST N: the first N cores of LIST; fails when it has fewer.
bench_first_cores() {
  local numbers
  mapfile -t numbers < <(bench_core_numbers "$1")
  [ "${#numbers[@]}" -ge "$2" ] || return 1
  bench_core_list "${numbers[@]:0:$2}"
}

bench_core_count() { bench_core_numbers "$1" | wc -l; }

bench_loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# nginx_affinity LIST: nginx's worker lines for one worker per core of LIST, each worker bound
# to its core (a mask's lowest bit is core 0).
nginx_affinity() {
  local c masks="" numbers
  mapfile -t numbers < <(bench_core_numbers "$1")
  for c in "${numbers[@]}"; do
    if [ "$c" -eq 0 ]; then masks+=" 1"; else masks+=" $(printf '1%0*d' "$c" 0)"; fi
  done
  echo "worker_processes ${#numbers[@]};"
  echo "worker_cpu_affinity$masks;"
}

# For a command in the foreground; one started with & is `taskset -c "$server_cores" ...` itself,
# so that $! is the program (taskset execs it), not a subshell running the function.
on_servers() { taskset -c "$server_cores" "$@"; }
on_clients() { taskset -c "$client_cores" "$@"; }

# Cleanups run last registered first, whatever ends the script; bash skips the EXIT trap on a
# signal, hence the exits.
bench_exit_hooks=()
bench_at_exit() { bench_exit_hooks+=("$1"); }
bench_run_exit_hooks() {
  local i
  for ((i = ${#bench_exit_hooks[@]} - 1; i >= 0; i--)); do eval "${bench_exit_hooks[i]}" || true; done
  echo "bench cores $bench_cores: load after $(bench_loadavg)"
  return 0
}
trap bench_run_exit_hooks EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

bench_choose_cores() {
  local allowed given numbers half
  allowed=$(taskset -pc $$ | sed 's/.*: *//')
  given="${QUV_BENCH_CORES:-$allowed}"
  mapfile -t numbers < <(bench_core_numbers "$given")
  [ "${#numbers[@]}" -gt 0 ] || { echo "bench: QUV_BENCH_CORES '$given' names no core" >&2; exit 2; }
  local c
  for c in "${numbers[@]}"; do
    bench_core_numbers "$allowed" | grep -qx "$c" \
      || { echo "bench: core $c of QUV_BENCH_CORES=$given is not among this process's cores ($allowed)" >&2; exit 2; }
  done
  bench_cores=$(bench_core_list "${numbers[@]}")
  bench_allowed=$allowed
  half=$((${#numbers[@]} / 2)); [ "$half" -ge 1 ] || half=1
  server_cores=$(bench_core_list "${numbers[@]:0:$half}")
  if [ "${#numbers[@]}" -gt 1 ]; then
    client_cores=$(bench_core_list "${numbers[@]:$half}")
  else
    client_cores=$server_cores
  fi
  server_core=${numbers[0]}
  wrk_cores=$client_cores
  export QUV_BENCH_SERVER_CORES=$server_cores QUV_BENCH_CLIENT_CORES=$client_cores
  taskset -pc "$bench_cores" $$ >/dev/null
}

# The build-like load: stress-ng on the cores this process may use that the run does not.
bench_start_load() {
  local n="${QUV_BENCH_LOAD:-}" others=() c
  [ -n "$n" ] && [ "$n" != 0 ] || { bench_load_note="none made here"; return 0; }
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "bench: QUV_BENCH_LOAD '$n' is no number of workers" >&2; exit 2; }
  command -v stress-ng >/dev/null || { echo "bench: stress-ng missing (QUV_BENCH=1 scripts/install-deps.sh)" >&2; exit 2; }
  local given
  given=$(bench_core_numbers "$bench_cores")
  for c in $(bench_core_numbers "$bench_allowed"); do grep -qx "$c" <<<"$given" || others+=("$c"); done
  [ "${#others[@]}" -gt 0 ] || { echo "bench: QUV_BENCH_LOAD needs cores outside QUV_BENCH_CORES=$bench_cores (this process may use $bench_allowed)" >&2; exit 2; }
  bench_load_cores=$(bench_core_list "${others[@]}")
  taskset -c "$bench_load_cores" stress-ng --cpu "$n" --quiet >/dev/null 2>&1 &
  bench_load_pid=$!
  bench_at_exit 'kill "$bench_load_pid" 2>/dev/null; wait "$bench_load_pid" 2>/dev/null'
  bench_load_note="stress-ng --cpu $n on cores $bench_load_cores"
}

bench_choose_cores
bench_start_load
if [ "$server_cores" = "$client_cores" ]; then
  echo "bench cores $bench_cores: servers and clients share core $server_cores; load made: $bench_load_note; load before $(bench_loadavg)"
else
  echo "bench cores $bench_cores: servers $server_cores, clients $client_cores; load made: $bench_load_note; load before $(bench_loadavg)"
fi
