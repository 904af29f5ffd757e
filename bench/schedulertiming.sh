#!/usr/bin/env bash
# How late the scheduler program starts its timed runs: the service on SQLite with 1, 30 and 100
# entries of type 1 at "*/5 * * * * *" for SECONDS (60) each, the fake child recording its start
# time; lateness = child start minus the cron second. References in the same run: Debian's cron
# (`cron -f`, tmpfs over /etc/cron.d and /var/spool/cron/crontabs) starting the same child every
# minute for three minutes, and a floor that sleeps with clock_nanosleep(TIMER_ABSTIME) to each
# cron second and starts the child with posix_spawn. Runs in a private mount namespace; needs root.
# The scheduler, cron and the floor (and the children they start) run on the server cores of
# QUV_BENCH_CORES (bench/cores.sh).
#   usage: bench/schedulertiming.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
B="$ROOT/${QUV_BUILD_DIR:-build-release}"
SECS="${1:-60}"
[ "$(id -u)" -eq 0 ] || { echo "schedulertiming: needs root (private mount namespaces)" >&2; exit 1; }
if [ -z "${QUV_BENCH_NAMESPACE:-}" ]; then
  command -v cron >/dev/null || apt-get install -y -q cron >/dev/null
  exec env QUV_BENCH_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi
CHILD="$B/bench/schedulertiming/quvautomation4"
FLOOR="$B/bench/bench_schedulertiming_floor"
[ -x "$CHILD" ] && [ -x "$FLOOR" ] || { echo "schedulertiming: run scripts/bench.sh schedulertiming" >&2; exit 1; }
source "$ROOT/bench/cores.sh"
WORK=$(mktemp -d /tmp/quv-schedulertiming.XXXXXX)
bench_at_exit '[ -n "${QUV_BENCH_KEEP:-}" ] || rm -rf "$WORK"'
# What the programs write to fixed places stays in this namespace.
mount -t tmpfs tmpfs /var/tmp
mkdir -p /etc/cron.d /var/spool/cron/crontabs
mount -t tmpfs tmpfs /etc/cron.d
mount -t tmpfs tmpfs /var/spool/cron/crontabs
mount -t tmpfs tmpfs /run
# The scheduler starts its children from its own folder.
mkdir -p "$WORK/bin"
cp "$B/bin/quvschedulerservice" "$CHILD" "$WORK/bin/"

# One run of the service with N entries; the child's start records end up in $WORK/sN/child.
scheduler_run() {
  local n=$1 dir="$WORK/s$1"
  mkdir -p "$dir/settings" "$dir/xdg/QuvZarn" "$dir/child"
  printf 'companiesCount = 1\nconnectionName = Services\nconnectionId = Services\ndbType = sqlite\ndbName = %s\nlanguage = en\n' \
    "$dir/service.db" > "$dir/settings/quvservices.ini"
  printf 'logLevel = %s\n' "${QUV_BENCH_LOGLEVEL:-Info}" > "$dir/settings/quvschedulerservice.ini"
  printf '[General]\nDataDir=%s\n' "$dir/data" > "$dir/xdg/QuvZarn/Server.conf"
  local log="$dir/data/quvschedulerservice/log"
  start_service() {
    XDG_CONFIG_DIRS="$dir/xdg" TMPDIR="$dir" QUV_FAKE_CHILD_DIR="$dir/child" \
      taskset -c "$server_cores" "$WORK/bin/quvschedulerservice" -e -home "$dir/settings" >/dev/null 2>&1 &
    PID=$!
    for _ in $(seq 1 200); do
      grep -qs "SchedulerService::start: end" "$log"/*.log && return 0
      sleep 0.05
    done
    echo "schedulertiming: the service did not start" >&2; return 1
  }
  # The first start makes the tables; the rows go in while it is stopped.
  start_service; kill -TERM "$PID"; wait "$PID" || true
  python3 - "$dir/service.db" "$n" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for i in range(int(sys.argv[2])):
    db.execute("insert into quv_scheduler_entries (id, type, schedule, onetime, metadata, created_at) values (?, 1, ?, 0, ?, datetime('now'))",
               ("e%03d" % i, "*/5 * * * * *", '{"schedulerEntryServiceConectionId":"_common_"}'))
db.commit()
PY
  rm -f "$log"/*.log
  start_service
  sleep "$SECS"
  kill -TERM "$PID"; wait "$PID" || true
}

cron_run() {
  mkdir -p "$WORK/cron/child"
  printf 'SHELL=/bin/sh\n* * * * * root QUV_FAKE_CHILD_DIR=%s %s\n' "$WORK/cron/child" "$CHILD" > /etc/cron.d/quvbench
  chmod 0644 /etc/cron.d/quvbench
  taskset -c "$server_cores" cron -f -L 0 &
  local pid=$!
  # Three minute ticks, the first after cron has read its table.
  for _ in $(seq 1 2000); do
    [ "$(ls "$WORK/cron/child" | grep -c '^start\.[0-9]*$')" -ge "${QUV_BENCH_CRON_TICKS:-3}" ] && break
    sleep 0.1
  done
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
}

floor_run() {
  mkdir -p "$WORK/floor/child"
  QUV_FAKE_CHILD_DIR="$WORK/floor/child" on_servers "$FLOOR" "$CHILD" "$SECS" 5
}

echo "schedulertiming: ${SECS} s per scheduler run, entries \"*/5 * * * * *\"; cron: three minute ticks; floor: clock_nanosleep + posix_spawn"
for n in 1 30 100; do scheduler_run "$n"; done
floor_run
cron_run

python3 - "$WORK" <<'PY'
import glob, os, sys
work = sys.argv[1]

def starts(folder):
    out = []
    for path in glob.glob(os.path.join(folder, "start.*")):
        if not path.rsplit(".", 1)[1].isdigit():
            continue
        for line in open(path):
            if line.startswith("ns "):
                out.append(int(line.split()[1]) / 1e6)
    return sorted(out)

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))] if values else float("nan")

def figures(name, folder, period_ms, per_tick, design_ms):
    times = starts(folder)
    ticks = {}
    for t in times:
        # A start belongs to the tick it was due for; ours come one second after it by design,
        # so the buckets begin half the designed delay after each tick.
        tick = int((t - design_ms / 2) // period_ms) * period_ms
        ticks.setdefault(tick, []).append(t - tick)
    if not ticks:
        print("%-22s no starts recorded" % name)
        return None
    first, last = min(ticks), max(ticks)
    missed = doubled = 0
    # The first and last tick may be cut by the start and the stop of the run; they are not
    # counted for missed or doubled starts.
    for tick in range(int(first) + int(period_ms), int(last), int(period_ms)):
        c = len(ticks.get(tick, []))
        missed += max(0, per_tick - c)
        doubled += max(0, c - per_tick)
    late = [l for v in ticks.values() for l in v]
    last_of_tick = [max(v) for v in ticks.values()]
    p50, p99 = pct(late, 50), pct(late, 99)
    print("%-22s starts %5d  lateness p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  beyond %4d ms: p99 %7.1f ms, last of tick p99 %7.1f ms"
          "  spread %6.1f ms  missed %d doubled %d"
          % (name, len(late), p50, p99, max(late), design_ms, p99 - design_ms, pct(last_of_tick, 99) - design_ms,
             p99 - p50, missed, doubled))
    return dict(p99=p99, spread=p99 - p50, last=pct(last_of_tick, 99) - design_ms, missed=missed, doubled=doubled)

ours = {n: figures("scheduler, %d entries" % n, os.path.join(work, "s%d" % n, "child"), 5000, n, 1000) for n in (1, 30, 100)}
floor = figures("floor (nanosleep)", os.path.join(work, "floor", "child"), 5000, 1, 0)
cron = figures("cron -f (minutes)", os.path.join(work, "cron", "child"), 60000, 1, 0)
print("systemd timers: not run here (systemd is not PID 1); documented promise: AccuracySec=1min by default")
ok = lambda b: "met" if b else "MISSED"
if ours[1] and ours[30]:
    print("goal: no missed or doubled tick: %s" % ok(all(o and o["missed"] == 0 and o["doubled"] == 0 for o in ours.values())))
    print("goal: 1 entry, lateness beyond the second p99 <= 20 ms: %.1f ms, %s" % (ours[1]["p99"] - 1000, ok(ours[1]["p99"] - 1000 <= 20)))
    print("goal: last of 30 entries due together, beyond the second p99 <= 250 ms: %.1f ms, %s" % (ours[30]["last"], ok(ours[30]["last"] <= 250)))
    if cron:
        print("goal: spread (p99 - p50) of 1 entry <= cron's %.1f ms: %.1f ms, %s" % (cron["spread"], ours[1]["spread"], ok(ours[1]["spread"] <= cron["spread"])))
PY
