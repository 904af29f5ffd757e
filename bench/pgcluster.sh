# Sourced by the database benchmarks: without QUV_TEST_PG_URL, starts a throwaway PostgreSQL
# cluster like scripts/test.sh does, on the run's server cores (its backends inherit them),
# exports its URL and stops it when the script exits. The cluster starts without durable commits
# (fsync off), as the test cluster runs; pg_durable turns them on for a second run. pg_settings
# prints what the cluster in use promises and where it runs.
source "$(dirname "${BASH_SOURCE[0]}")/cores.sh"
pg_cores_note="cores of its own (not started here)"
pg_settings() {
  local url="${QUV_TEST_PG_URL:-}"
  [ -n "$url" ] || { echo "PostgreSQL: none (QUV_TEST_PG_URL not set)"; return 0; }
  local line
  line=$(psql -X -q -A -t -d "$url" -c "select string_agg(name || '=' || setting, ' ' order by name) from pg_settings where name in ('fsync','synchronous_commit','full_page_writes','wal_level','shared_buffers')" 2>/dev/null || true)
  echo "PostgreSQL $(psql -X -q -A -t -d "$url" -c 'show server_version' 2>/dev/null || echo '?') cluster on $pg_cores_note: ${line:-settings unknown}"
}
if [ -z "${QUV_TEST_PG_URL:-}" ]; then
  PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -n "$PG_BIN" ]; then
    PG_DIR=$(mktemp -d /tmp/quv-pgbench.XXXXXX)
    chmod 755 "$PG_DIR"
    PG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
    RUN_AS=()
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$PG_DIR"; RUN_AS=(runuser -u postgres --); fi
    stop_pg() { "${RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null 2>&1 || true; rm -rf "$PG_DIR"; }
    bench_at_exit stop_pg
    pg_cores_note="server cores $server_cores"
    pg_start() {
      taskset -c "$server_cores" "${RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" \
        -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1 -c fsync=$1 -c synchronous_commit=$1 -c full_page_writes=$1" \
        -l "$PG_DIR/log" -w start >/dev/null
    }
    # Restarts the throwaway cluster with durable commits; false for a cluster not started here.
    pg_durable() {
      "${RUN_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null
      pg_start on
    }
    "${RUN_AS[@]}" "$PG_BIN/initdb" -D "$PG_DIR/data" -A trust -U quv >/dev/null
    "${RUN_AS[@]}" bash -c "echo 'host all all 127.0.0.1/32 scram-sha-256' > '$PG_DIR/data/pg_hba.conf'; echo 'local all all trust' >> '$PG_DIR/data/pg_hba.conf'"
    pg_start off
    "${RUN_AS[@]}" psql -h "$PG_DIR" -p "$PG_PORT" -U quv -d postgres -q -c "ALTER USER quv PASSWORD 'quvtest'" >/dev/null
    export QUV_TEST_PG_URL="postgresql://quv:quvtest@127.0.0.1:$PG_PORT/postgres"
  fi
fi
type pg_durable >/dev/null 2>&1 || pg_durable() { return 1; }
