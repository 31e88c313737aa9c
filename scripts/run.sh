#!/usr/bin/env bash
# Sets everything up, then starts the vesk on a home directory (default: ./demo-home)
# with this terminal as its core: type JSON lines such as {"id":1,"op":"ticket"}.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" >&2
home=${1:-"$top/demo-home"}
exec "$top/build/src/quorvane-vesk" "$home"
