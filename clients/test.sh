#!/usr/bin/env bash
# Runs the Python and the Node client tests against one vesk binary:
#   clients/test.sh path/to/quorvane-vesk
# Exits non-zero when either suite fails or cannot run (no python3, no node).
set -uo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 path/to/quorvane-vesk" >&2
  exit 2
fi
if [ ! -x "$1" ]; then
  echo "$1 is not an executable vesk" >&2
  exit 2
fi
export QUORVANE_VESK_BIN
QUORVANE_VESK_BIN=$(realpath "$1")
export PYTHONDONTWRITEBYTECODE=1
here=$(cd "$(dirname "$0")" && pwd)
limit=900 # seconds; each suite stops well within it by itself

status=0
echo "== Python client tests"
if command -v python3 >/dev/null; then
  (cd "$here/python" && timeout "$limit" python3 -m unittest -v) || status=1
else
  echo "python3 not found: the Python client tests need Python 3.11 (Debian 12's python3)" >&2
  status=1
fi
echo "== Node client tests"
if command -v node >/dev/null; then
  (cd "$here/node" && timeout "$limit" node --test test/*.test.js) || status=1
else
  echo "node not found: the Node client tests need Node 18 or later (Debian 12's nodejs)" >&2
  status=1
fi
exit $status
