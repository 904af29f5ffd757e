#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a bounded time over its corpus.
# usage: scripts/fuzz.sh NAME [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
name="$1"; secs="${2:-60}"
bash scripts/install-deps.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUV_FUZZ=ON -DQUV_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "fuzz_$name" --parallel "$(nproc)"
work=$(mktemp -d)
cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
# New inputs go to a scratch corpus; a crash reproducer lands in fuzz/crashes/ to be kept as a fixture.
mkdir -p fuzz/crashes
"build-fuzz/fuzz/fuzz_$name" -max_total_time="$secs" -artifact_prefix=fuzz/crashes/ "$work" "fuzz/corpus/$name"
