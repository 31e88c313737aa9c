#!/usr/bin/env bash
# Installs everything the vesk needs on a Debian 12 machine, fetches the pinned SQLite
# amalgamation, and builds. Safe to run again: each step is skipped when already done.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Debian packages; ngtcp2 1.11 and Boost 1.83 come from bookworm-backports.
backports_pkgs=(libngtcp2-dev libngtcp2-crypto-gnutls-dev libboost1.83-dev)
main_pkgs=(build-essential cmake pkg-config ninja-build clang libclang-rt-14-dev
  libsodium-dev libgmp-dev nettle-dev nlohmann-json3-dev libspdlog-dev libidn2-dev libgnutls28-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev jq hyperfine ca-certificates
  iproute2 nftables python3)  # the last three: the NAT lab of the relay tests
# npm fetches the SQLite amalgamation; a machine with its own Node.js already has it.
command -v npm >/dev/null 2>&1 || main_pkgs+=(npm)
# Node runs the Node client library's tests.
command -v node >/dev/null 2>&1 || main_pkgs+=(nodejs)

missing=()
for p in "${main_pkgs[@]}" "${backports_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The backports must be the 1.x ngtcp2, not bookworm's 0.12.
if dpkg-query -W -f='${Version}' libngtcp2-dev 2>/dev/null | grep -q '^0\.'; then missing+=(libngtcp2-dev); fi

if [ ${#missing[@]} -gt 0 ]; then
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    sudo_if_needed tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -q
  sudo_if_needed apt-get install -y -q --no-install-recommends "${main_pkgs[@]}"
  sudo_if_needed apt-get install -y -q --no-install-recommends -t bookworm-backports "${backports_pkgs[@]}"
fi

"$top/scripts/fetch-sqlite.sh"

# The normal build of the vesk, its tests and benchmarks.
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$(nproc)"
