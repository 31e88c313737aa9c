#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then makes the Debian package from build/:
# build/package/quorvane-vesk_<version>_<arch>.deb, installable with
#   sudo apt install ./build/package/quorvane-vesk_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
(cd "$top/build" && cpack -G DEB -B "$top/build/package" >/dev/null)
ls "$top"/build/package/quorvane-vesk_*.deb
