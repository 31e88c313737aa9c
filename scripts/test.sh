#!/usr/bin/env bash
# Sets everything up, then builds and runs every test twice: in the normal build and
# in an AddressSanitizer + UndefinedBehaviorSanitizer build. Exits non-zero when
# anything fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/setup.sh" || exit 1

cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BENCH=OFF >/dev/null \
  && cmake --build "$top/build-asan" -j"$(nproc)" || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
echo "== tests (normal build)"
ctest --test-dir "$top/build" --output-on-failure -j2 || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
ctest --test-dir "$top/build-asan" --output-on-failure -j2 || status=1
exit $status
