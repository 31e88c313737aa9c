#!/usr/bin/env bash
# Makes the Debian package from the build in $1, unpacks it into a temporary folder and
# runs both programs from there; then checks that the package's Depends name the
# package of every shared library the programs link.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/quorvane-vesk_*.deb)
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin

for program in quorvane-vesk quorvane-relay; do
  "$bin/$program" --version | grep -q "$program" || { echo "$program --version failed"; exit 1; }
done
"$bin/quorvane-relay" --help >/dev/null
test -f "$work/root/usr/lib/systemd/system/quorvane-relay.service" || { echo "no systemd unit"; exit 1; }
test -f "$work/root/usr/share/doc/quorvane-vesk/README.md" || { echo "no README"; exit 1; }
for page in "$(dirname "$0")"/../docs/man/*.1; do
  [ -e "$page" ] || continue
  test -f "$work/root/usr/share/man/man1/$(basename "$page")" || { echo "no man page $(basename "$page")"; exit 1; }
done

# The vesk from the package starts on a new home and says it is ready; the end of its
# input ends it.
ready=$(echo "" | QUORVANE_VESK_RELAY=0 timeout 20 "$bin/quorvane-vesk" "$work/home" 2>/dev/null | head -n 1 || true)
case $ready in
  *'"op":"ready"'*) ;;
  *) echo "the packaged vesk did not say ready: $ready"; exit 1 ;;
esac

# Every library the programs link comes from a package that Depends names (itself, or a
# name it provides).
depends=$(dpkg-deb -I "$deb" control | sed -n 's/^Depends: //p')
echo "Depends: $depends"
named=$(sed 's/ ([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")
status=0
for lib in $(objdump -p "$bin/quorvane-vesk" "$bin/quorvane-relay" | awk '/NEEDED/ {print $2}' | sort -u); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !found {print $NF; found = 1}')
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)
  package=${owner%%:*}
  if [ -z "$package" ]; then
    echo "no package owns $lib ($path)"
    status=1
    continue
  fi
  provides=$(dpkg-query -W -f='${Provides}' "$package" | sed 's/ ([^)]*)//g; s/ *, */\n/g')
  found=0
  for name in $package $provides; do
    grep -Fxq "$name" <<<"$named" && found=1
  done
  if [ $found -eq 0 ]; then
    echo "$lib comes from $package, which Depends does not name"
    status=1
  fi
done
exit $status
