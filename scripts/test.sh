#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: in the normal build, in an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the tests that run the process's
# threads in a ThreadSanitizer build; then runs each fuzzer on its seeds and for a short
# while. Exits non-zero when anything fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/setup.sh" || exit 1

cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BENCH=OFF >/dev/null \
  && cmake --build "$top/build-asan" -j"$(nproc)" || exit 1
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_TSAN=ON -DVESK_BENCH=OFF >/dev/null \
  && cmake --build "$top/build-tsan" -j"$(nproc)" || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A race ends the process that found it, so the test that started it fails.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp"

status=0
echo "== tests (normal build)"
ctest --test-dir "$top/build" --output-on-failure -j2 || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
ctest --test-dir "$top/build-asan" --output-on-failure -j2 || status=1
echo "== tests of the process's threads (ThreadSanitizer build)"
ctest --test-dir "$top/build-tsan" --output-on-failure -j2 || status=1
echo "== fuzzers (each on its seeds, then 15 s)"
"$top/scripts/fuzz.sh" 15 || status=1
exit $status
