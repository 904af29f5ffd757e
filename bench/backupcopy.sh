#!/usr/bin/env bash
# Runs bench_backupcopy against the PostgreSQL cluster of QUV_TEST_PG_URL, or a throwaway one
# started here like scripts/test.sh does. The program (and the pg_dump and pg_restore it starts)
# runs on the client cores of QUV_BENCH_CORES, a cluster started here on the server cores
# (bench/cores.sh). The copy runs at half and at full COPY_ROWS in turns (QUV_BENCH_SIZE_TURNS
# pairs, default 1; the incremental backup only in the first full run), and prints the copy's
# seconds per million rows at each size with their ratio: its cost is to grow with the rows, not
# faster.
# usage: bench/backupcopy.sh [OBJECT_MB [COPY_ROWS [ROUNDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUV_BUILD_DIR:-build-release}"
bin="$build/bench/bench_backupcopy"
[ -x "$bin" ] || { echo "backupcopy bench: $bin missing (run scripts/bench.sh backupcopy)"; exit 1; }
megabytes="${1:-500}"; rows="${2:-1000000}"; rounds="${3:-1}"
turns="${QUV_BENCH_SIZE_TURNS:-1}"
[[ "$megabytes$rows$rounds$turns" =~ ^[0-9]+$ ]] || { echo "backupcopy bench: sizes, rounds and turns are numbers"; exit 2; }

source bench/cores.sh
. bench/pgcluster.sh
pg_settings
work=$(mktemp -d)
bench_at_exit 'rm -rf "$work"'

run_size() { # name megabytes rows
  echo
  echo "== $1 size: $3 copy rows"
  on_clients "$bin" "$2" "$3" "$rounds" | tee -a "$work/$1"
}

incremental=$megabytes
for ((t = 1; t <= turns; t++)); do
  if [ $((t % 2)) -eq 1 ]; then
    run_size half 0 $((rows / 2))
    run_size full "$incremental" "$rows"
  else
    run_size full 0 "$rows"
    run_size half 0 $((rows / 2))
  fi
  incremental=0
done

# Seconds per million rows, the copy and pg_dump -Fc | pg_restore, at each size (the medians of
# the turns), and the full size's over the half's.
echo
python3 - "$work/half" "$work/full" <<'PY'
import re, statistics, sys
def figures(path):
    rows, ours, dump = [], [], []
    for line in open(path):
        m = re.match(r"copy: (\d+) rows", line)
        if m:
            rows.append(int(m.group(1)))
        m = re.match(r"\s+copyDatabase PostgreSQL -> PostgreSQL\s+median\s+([0-9.]+)", line)
        if m:
            ours.append(float(m.group(1)))
        m = re.match(r"\s+pg_dump -Fc \| pg_restore\s+median\s+([0-9.]+)", line)
        if m:
            dump.append(float(m.group(1)))
    if not (rows and ours and dump):
        sys.exit("backupcopy bench: no copy figures in " + path)
    millions = statistics.median(rows) / 1e6
    return millions, statistics.median(ours) / millions, statistics.median(dump) / millions
half, full = figures(sys.argv[1]), figures(sys.argv[2])
print("seconds per million rows (medians of the turns):")
for name, (m, ours, dump) in (("half", half), ("full", full)):
    print("  %-4s %.2f M rows: copyDatabase %.2f s/M, pg_dump -Fc | pg_restore %.2f s/M" % (name, m, ours, dump))
ratio = full[1] / half[1]
print("  copyDatabase full over half: %.3f   goal within 10 %%: %s" % (ratio, "met" if abs(ratio - 1) <= 0.10 else "MISSED"))
print("  pg_dump -Fc | pg_restore full over half: %.3f (reported)" % (full[2] / half[2]))
PY
