#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_FUZZ=ON -DVESK_TESTS=OFF -DVESK_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$top/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
fi
cmake --build "$top/build-fuzz" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="$top/fuzz-corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/fuzz/seeds/$t" ] && seeds=("$top/fuzz/seeds/$t")
  [ "$t" = json_fuzz ] && seeds=("$top/tests/vectors/json-testsuite/test_parsing")
  echo "== $t for ${seconds}s"
  "$top/build-fuzz/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}"
done
