#!/usr/bin/env bash
# Configures and builds into build/ (or $QUV_BUILD_DIR) with Ninja and every core
# (QUV_BUILD_JOBS names fewer). QUV_BUILD_TARGETS builds only those targets (scripts/run.sh
# builds the group of one program, quv_run_NAME); without it everything is built, tests included.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QUV_BUILD_DIR:-build}"
BUILD_TYPE="${QUV_BUILD_TYPE:-Debug}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
# QUV_TSAN=1: everything with ThreadSanitizer (best in a build folder of its own).
TSAN=OFF
[ -n "${QUV_TSAN:-}" ] && TSAN=ON
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DQUV_TSAN="$TSAN" "$@" >/dev/null
TARGETS=()
for target in ${QUV_BUILD_TARGETS:-}; do
  TARGETS+=(--target "$target")
done
cmake --build "$BUILD_DIR" --parallel "${QUV_BUILD_JOBS:-$(nproc)}" "${TARGETS[@]}"
