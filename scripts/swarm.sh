#!/usr/bin/env bash
# Runs the swarm (tests/swarm) against the programs in build/, for an hour unless told
# otherwise, with a random seed unless one is given. Builds nothing; needs root.
#   scripts/swarm.sh [--seed N] [--minutes M] [--keep] [--log-level quorvane_net=debug]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
for program in src/quorvane-vesk src/relay/quorvane-relay tests/programs/make_test_cert; do
  [ -x "$build/$program" ] || { echo "swarm: $build/$program is missing: build first (scripts/setup.sh)" >&2; exit 2; }
done
case " $* " in *" --minutes "*) minutes=() ;; *) minutes=(--minutes 60) ;; esac
exec python3 "$top/tests/swarm/swarm.py" --vesk "$build/src/quorvane-vesk" \
  --relay "$build/src/relay/quorvane-relay" --make-cert "$build/tests/programs/make_test_cert" "${minutes[@]}" "$@"
