#!/usr/bin/env bash
# Sets everything up, then runs the vesk's main job: two machines on loopback, a
# request from one core to the other and a feed followed across, every line shown.
# With --core [home], instead starts one vesk with this terminal as its core: type
# JSON lines such as {"id":1,"op":"ticket"}.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" >&2
if [ "${1:-}" = "--core" ]; then
  exec "$top/build/src/quorvane-vesk" "${2:-"$top/demo-home/core"}"
fi
rm -rf "$top/demo-home/a" "$top/demo-home/b"
exec "$top/build/examples/two_machines" "$top/demo-home"
