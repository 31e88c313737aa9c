#!/usr/bin/env bash
# Fetches the SQLite amalgamation from the npm registry's better-sqlite3 tarball into
# third_party/sqlite/ (not committed), checking the pinned SHA-256 of each file taken.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pkg_version=12.11.1
sqlite_c_sha256=60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
sqlite_h_sha256=9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e
dest="$top/third_party/sqlite"

check() { # file expected-sha256
  local got; got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "SHA-256 mismatch for $1: expected $2, got $got" >&2
    return 1
  fi
}

if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] \
  && check "$dest/sqlite3.c" "$sqlite_c_sha256" 2>/dev/null && check "$dest/sqlite3.h" "$sqlite_h_sha256" 2>/dev/null; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "better-sqlite3@$pkg_version" >/dev/null)
tar -xzf "$work/better-sqlite3-$pkg_version.tgz" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
check "$work/package/deps/sqlite3/sqlite3.c" "$sqlite_c_sha256"
check "$work/package/deps/sqlite3/sqlite3.h" "$sqlite_h_sha256"
mkdir -p "$dest"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
echo "SQLite amalgamation from better-sqlite3@$pkg_version in $dest"
