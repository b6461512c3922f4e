#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# systemd-analyze verify on the exporter's service files as installed:
# the build installed into a new root (with the system's own units and
# /bin/kill beside it), every unit instantiated for switch 3.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
units=$root$prefix/lib/systemd/system
mkdir -p "$root/usr/lib/systemd/system" "$root/bin"
for u in /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice \
         /usr/lib/systemd/system/*.socket; do
  [[ -e $root/usr/lib/systemd/system/$(basename "$u") ]] || cp -P "$u" "$root/usr/lib/systemd/system/"
done
cp /bin/kill "$root/bin/kill"
cp "$units"/fcp-exporter* "$root/usr/lib/systemd/system/" 2>/dev/null || true
cd "$root/usr/lib/systemd/system"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --root="$root" \
        fcp-exporter@3.service fcp-exporter-textfile@3.service fcp-exporter-textfile@3.timer 2>&1) || {
  echo "$out"
  exit 1
}
# verify exits 0 on some complaints: any line about our units is a failure.
if grep -i 'fcp-exporter' <<<"$out"; then
  exit 1
fi
echo "verified: fcp-exporter@3.service fcp-exporter-textfile@3.service fcp-exporter-textfile@3.timer"
