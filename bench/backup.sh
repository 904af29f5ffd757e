#!/usr/bin/env bash
# Runs bench_backup against the PostgreSQL cluster of QUV_TEST_PG_URL, or a throwaway one started
# here like scripts/test.sh does; our restore helper is linked beside the benchmark, where the
# engine looks for it. The program (and the pg_dump, pg_restore and helpers it starts) runs on the
# client cores of QUV_BENCH_CORES, a cluster started here on the server cores (bench/cores.sh).
# First the restore helper's start and its login, timed apart; then the backup at half and at full
# size in turns (QUV_BENCH_SIZE_TURNS pairs, default 1; the first full run with its restore and
# the SQLite part, the others the backup alone), and the backup's seconds per gigabyte at each
# size with their ratio: the backup's cost is to grow with the data, not faster.
#   usage: bench/backup.sh [OBJECT_ROWS [OTHER_ROWS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUV_BUILD_DIR:-build-release}"
bin="$build/bench/bench_backup"
[ -x "$bin" ] || { echo "backup bench: $bin missing (run scripts/bench.sh backup)"; exit 1; }
ln -sf "$(pwd)/$build/bin/quvdbpump" "$build/bench/quvdbpump"
objects="${1:-50000}"; others="${2:-950000}"; rounds="${3:-1}"
turns="${QUV_BENCH_SIZE_TURNS:-1}"
[[ "$objects$others$rounds$turns" =~ ^[0-9]+$ ]] || { echo "backup bench: sizes, rounds and turns are numbers"; exit 2; }

source bench/cores.sh
. bench/pgcluster.sh
pg_settings
work=$(mktemp -d)
bench_at_exit 'rm -rf "$work"'

# The helper's start alone (no arguments: it ends at its usage line) against its start, login and
# one statement (a part of a table that has no rows waiting, which fails at once), in turns.
helper_start_and_login() {
  local libraries
  libraries=$(ldd "$build/bin/quvdbpump" | grep -c '=>' || true)
  echo "restore helper: $libraries shared libraries"
  on_clients python3 - "$build/bin/quvdbpump" "$QUV_TEST_PG_URL" "$work/part" <<'PY'
import resource, statistics, subprocess, sys, time
helper, url, part = sys.argv[1], sys.argv[2], sys.argv[3]
runs = 30
def once(args, given):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([helper] + args, input=given, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = (time.perf_counter() - start) * 1000
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000
    return wall, cpu, after.ru_minflt - before.ru_minflt
sides = {"start": ([], b""),
         "start and login (TCP)": (["-backup_part", "-file", part, "-table", "quv_bench_no_such_table", "-limit", "1"],
                                   (url + "\n").encode())}
got = {k: [] for k in sides}
for k, (args, given) in sides.items():
    once(args, given)                          # warm-up, not counted
for _ in range(runs):
    for k, (args, given) in sides.items():     # in turns
        got[k].append(once(args, given))
for k, rows in got.items():
    print("  %-22s median %6.1f ms wall, %6.1f ms CPU, %5.0f page faults (%d runs)"
          % (k, statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
             statistics.median(r[2] for r in rows), len(rows)))
def added(i):
    return statistics.median(r[i] for r in got["start and login (TCP)"]) - statistics.median(r[i] for r in got["start"])
print("  the login and one statement, the difference of the medians: %.1f ms wall, %.1f ms CPU" % (added(0), added(1)))
PY
}

# One run of the program at a size; its output shown and kept in $work/NAME.
run_size() { # name objects others [backup-only]
  echo
  echo "== $1 size: $2 object rows, $3 other rows"
  if [ -n "${4:-}" ]; then
    QUV_BENCH_BACKUP_ONLY=1 on_clients "$bin" "$2" "$3" "$rounds" | tee -a "$work/$1"
  else
    on_clients "$bin" "$2" "$3" "$rounds" | tee -a "$work/$1"
  fi
}

helper_start_and_login
restore_done=""
for ((t = 1; t <= turns; t++)); do
  if [ $((t % 2)) -eq 1 ]; then
    run_size half $((objects / 2)) $((others / 2)) only
    run_size full "$objects" "$others" $restore_done
  else
    run_size full "$objects" "$others" only
    run_size half $((objects / 2)) $((others / 2)) only
  fi
  restore_done=only
done

# Seconds per gigabyte of data, the backup and pg_dump -Fc -Z0, at each size (the medians of the
# turns), and the full size's over the half's.
echo
python3 - "$work/half" "$work/full" <<'PY'
import statistics, sys
def figures(path):
    mb, ours, dump, postgres = [], [], [], False
    for line in open(path):
        f = line.split()
        # Only the PostgreSQL backup's lines count; the SQLite part names its side the same.
        if line.startswith("PostgreSQL database: about"):
            mb.append(float(f[3]))
            postgres = True
        elif line.startswith(("restore into", "SQLite database")):
            postgres = False
        elif not postgres:
            continue
        elif f[:2] == ["backupDatabase", "median"]:
            ours.append(float(f[2]))
        elif f[:4] == ["pg_dump", "-Fc", "-Z0", "median"]:
            dump.append(float(f[4]))
    if not (mb and ours and dump):
        sys.exit("backup bench: no backup figures in " + path)
    gb = statistics.median(mb) / 1000
    return gb, statistics.median(ours) / gb, statistics.median(dump) / gb
half, full = figures(sys.argv[1]), figures(sys.argv[2])
print("seconds per gigabyte (medians of the turns):")
for name, (gb, ours, dump) in (("half", half), ("full", full)):
    print("  %-4s %.2f GB: backupDatabase %.2f s/GB, pg_dump -Fc -Z0 %.2f s/GB" % (name, gb, ours, dump))
ratio = full[1] / half[1]
print("  backupDatabase full over half: %.3f   goal within 10 %%: %s" % (ratio, "met" if abs(ratio - 1) <= 0.10 else "MISSED"))
print("  pg_dump -Fc -Z0 full over half: %.3f (reported)" % (full[2] / half[2]))
PY
