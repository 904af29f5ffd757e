#!/usr/bin/env bash
# Builds in Release and runs one benchmark of bench/, which measures us against its reference in the
# same run and prints both figures and their ratio.   usage: scripts/bench.sh NAME [args...]
# The build runs where this script may run; the benchmark on the cores of QUV_BENCH_CORES
# (bench/cores.sh), with QUV_BENCH_LOAD's load beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
name="${1:?usage: scripts/bench.sh NAME}"; shift
QUV_BENCH=1 bash scripts/install-deps.sh
QUV_BUILD_DIR=build-release QUV_BUILD_TYPE=Release bash scripts/build.sh -DQUV_BUILD_BENCH=ON -DQUV_BUILD_TESTS=OFF
if [ -x "bench/$name.sh" ]; then
  exec bash "bench/$name.sh" "$@"
fi
# A program without a script of its own runs both its sides: on the client cores, as the
# programs that drive a benchmark do; it is a child, not exec'd, so that the load and the
# closing lines of bench/cores.sh still come after it.
source bench/cores.sh
on_clients "build-release/bench/bench_$name" "$@"
