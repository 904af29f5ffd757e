#!/usr/bin/env bash
# What every scheduler run and back-end start pays: one start of the automation program without a
# mode (`quvautomation4 -ini <file>`: settings with their rows of quv_ini_settings, application
# object, connection, report, end), on SQLite and on PostgreSQL, against a process start of the
# database's own client doing one statement on the same database (`sqlite3 <file> 'select 1'`,
# `psql -c 'select 1'`). Both sides are process starts: that is the cost being compared.
# Sides alternate run by run after one warm-up run each; prints median, p95 and the peak resident
# memory of each side and the ratio of the medians. Both sides start on the client cores of
# QUV_BENCH_CORES (bench/cores.sh), the cluster started here on the server cores.
#   usage: bench/automationstart.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-50}"
build="${QUV_BUILD_DIR:-build-release}"
program="$build/bin/quvautomation4"
[ -x "$program" ] || { echo "automationstart bench: $program missing (run scripts/bench.sh automationstart)"; exit 1; }
# sqlite3 is the reference; GNU time reads each side's peak memory (a child forked from the
# measuring script would report the script's own memory).
need=()
command -v sqlite3 >/dev/null || need+=(sqlite3)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
source bench/cores.sh
. bench/pgcluster.sh
pg_settings

work=$(mktemp -d /tmp/quv-automationstart.XXXXXX)
bench_at_exit 'rm -rf "$work"'
export TMPDIR="$work"
table="create table quv_ini_settings (ini_name varchar(70) not null, key_name varchar(70) not null,
  value varchar(4000), primary key (ini_name, key_name));
insert into quv_ini_settings values ('quvautomation', 'keepBackupsNum', '3');"
sqlite3 "$work/bench.db" "$table"
settings() { # $1 connection keys
  printf 'companiesCount = 1\nconnectionName = Main\nconnectionId = main\n%s\nlogFolder = %s\nreportdir = %s\nkeepReportsNum = 5\n' \
    "$1" "$work/log" "$work/reports"
}
mkdir -p "$work/log"
settings "$(printf 'dbType = sqlite\ndbName = %s' "$work/bench.db")" > "$work/sqlite.ini"

pg=""
if [ -n "${QUV_TEST_PG_URL:-}" ]; then
  PGOPTIONS='-c client_min_messages=warning' psql -X -q -d "$QUV_TEST_PG_URL" -c "drop database if exists quv_automationstart" -c "create database quv_automationstart" >/dev/null
  pgdb=$(python3 -c 'import sys,urllib.parse as u; p=u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/quv_automationstart")))' "$QUV_TEST_PG_URL")
  psql -X -q -d "$pgdb" -c "$table" >/dev/null
  python3 - "$pgdb" > "$work/pg.keys" <<'PY'
import sys, urllib.parse as u
p = u.urlsplit(sys.argv[1])
print("dbType = postgresql\nhost = %s\nport = %s\ndbName = %s\nusername = %s\npassword = %s"
      % (p.hostname, p.port or 5432, p.path[1:], u.unquote(p.username or ""), u.unquote(p.password or "")))
PY
  settings "$(cat "$work/pg.keys")" > "$work/pg.ini"
  pg="$pgdb"
fi

on_clients python3 - "$runs" "$program" "$work" "$pg" <<'PY'
import os, statistics, subprocess, sys, time
runs, program, work, pg = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
env = dict(os.environ, QT_QPA_PLATFORM="offscreen")

rssFile = os.path.join(work, "rss")

# Both sides run under GNU time, which costs each the same fork and exec.
def one(argv):
    start = time.perf_counter()
    code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rssFile] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    elapsed = (time.perf_counter() - start) * 1000.0
    if code != 0:
        sys.exit("automationstart bench: %s ended with %d" % (argv[0], code))
    with open(rssFile) as f:
        return elapsed, int(f.read().split()[-1])

def shown(argv):
    # The database URL carries the password: the command is shown by program and statement.
    return "%s ... %s" % (os.path.basename(argv[0]), argv[-1])

def compare(title, ours, reference):
    sides = {"ours": ours, "reference": reference}
    times = {k: [] for k in sides}
    rss = {k: 0 for k in sides}
    for k, argv in sides.items():
        one(argv)                      # warm-up run, not counted
    for _ in range(runs):
        for k, argv in sides.items():  # ABAB...
            ms, kb = one(argv)
            times[k].append(ms)
            rss[k] = max(rss[k], kb)
    print(title)
    for k, argv in sides.items():
        t = sorted(times[k])
        p95 = t[min(len(t) - 1, int(round(0.95 * len(t))) - 1)]
        print("  %-9s %-36s median %7.1f ms  p95 %7.1f ms  min %7.1f  max %7.1f  peak RSS %6d kB"
              % (k, shown(argv), statistics.median(t), p95, t[0], t[-1], rss[k]))
    ratio = statistics.median(times["ours"]) / statistics.median(times["reference"])
    return ratio

print("runs per side: %d, after one warm-up run each; sides alternate" % runs)
r = compare("SQLite", [program, "-ini", os.path.join(work, "sqlite.ini")],
            ["sqlite3", os.path.join(work, "bench.db"), "select 1"])
print("  ratio of medians (ours / sqlite3): %.2f" % r)
if pg:
    r = compare("PostgreSQL", [program, "-ini", os.path.join(work, "pg.ini")],
                ["psql", "-X", "-q", "-d", pg, "-c", "select 1"])
    print("  ratio of medians (ours / psql): %.2f  goal <= 3: %s" % (r, "met" if r <= 3 else "NOT met"))
else:
    print("PostgreSQL: skipped (no cluster)")
PY
