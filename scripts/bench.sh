#!/usr/bin/env bash
# Builds in Release and runs one benchmark of bench/, which measures us against its reference in the
# same run and prints both figures and their ratio.   usage: scripts/bench.sh NAME [args...]
set -euo pipefail
cd "$(dirname "$0")/.."
name="${1:?usage: scripts/bench.sh NAME}"; shift
QUV_BENCH=1 bash scripts/install-deps.sh
QUV_BUILD_DIR=build-release QUV_BUILD_TYPE=Release bash scripts/build.sh -DQUV_BUILD_BENCH=ON -DQUV_BUILD_TESTS=OFF
if [ -x "bench/$name.sh" ]; then
  exec bash "bench/$name.sh" "$@"
fi
exec "build-release/bench/bench_$name" "$@"
