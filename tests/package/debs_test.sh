#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The built Debian packages as dpkg sees them: each one's dependencies, the
# libraries' links, stripped programs, compressed man pages, pkg-config files
# that follow an unpacked tree, and the unpacked fcpdiag --sim tour printing
# the golden text.
#   debs_test.sh PACKAGE_DIR SOURCE_DIR   (scripts/package runs it)
set -uo pipefail
debs=$1 source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "debs: $*" >&2
  failures=$((failures + 1))
}
deb() {
  local found=("$debs"/"$1"_*.deb)
  [[ -f ${found[0]} ]] || { fail "no $1 package in $debs"; return 1; }
  echo "${found[0]}"
}

# package | a dependency it must have (extended regex on Depends)
depends=(
  "libfcp1|(^|, )libfcp-host1 \(= "
  "libfcp-host1|(^|, )libc6 "
  "libfcp-dev|(^|, )libfcp1 \(= .*(^|, )libfcp-host1 \(= |(^|, )libfcp-host1 \(= .*libfcp1 \(= "
  "fcp-tools|(^|, )libfcp-host1 \(>= "
  "prometheus-fcp-exporter|(^|, )adduser(, |$)"
)
for entry in "${depends[@]}"; do
  IFS='|' read -r package pattern <<<"$entry"
  file=$(deb "$package") || continue
  field=$(dpkg-deb -f "$file" Depends)
  [[ $field =~ $pattern ]] || fail "$package depends on: $field"
  dpkg-deb -x "$file" "$scratch/root" || fail "cannot unpack $file"
done
[[ $(dpkg-deb -f "$(deb prometheus-fcp-exporter)" Recommends) == fcp-tools ]] ||
  fail "prometheus-fcp-exporter does not recommend fcp-tools"

root=$scratch/root
libdir=$(cd "$root/usr/lib" && echo */)
libdir=$root/usr/lib/${libdir%/}
for link in libfcp.so.1 libfcp_host.so.1 libfcp.so libfcp_host.so; do
  [[ -L $libdir/$link && -e $libdir/$link ]] || fail "no link $link in the packages"
done
for program in "$root"/usr/bin/* "$libdir"/libfcp*.so.1; do
  readelf -S "$program" | grep -q '\.debug_info' && fail "$program is not stripped"
  readelf -d "$program" | grep -Eq 'RPATH|RUNPATH' && fail "$program carries an RPATH"
done
for page in man1/fcpdiag.1 man1/fcpd-sim.1 man1/fcp-exporter.1 man5/fcp-scenario.5; do
  [[ -f $root/usr/share/man/$page.gz ]] || fail "no compressed man page $page"
done
for completion in _fcpdiag _fcpd-sim _fcp-exporter; do
  [[ -f $root/usr/share/zsh/vendor-completions/$completion ]] || fail "no zsh completion $completion"
done
[[ -f $root/lib/systemd/system/prometheus-fcp-exporter.service ]] || fail "no service unit"
[[ -f $root/etc/default/prometheus-fcp-exporter ]] || fail "no /etc/default file"
for file in usr/share/fcp/fcp-dashboard.json usr/share/doc/prometheus-fcp-exporter/fcp-exporter-runbook.html; do
  [[ -f $root/$file ]] || fail "no $file"
done

# The unpacked tree is not under /usr: pkg-config follows it there.
flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH= pkg-config --cflags --libs fcp-host)
[[ $flags == *"-I$root/usr/lib/"*"/include"* || $flags == *"-I$root/usr/include"* ]] ||
  fail "pkg-config fcp-host in the unpacked tree: $flags"

# The unpacked programs run the tour on the unpacked default scenario.
export LD_LIBRARY_PATH=$libdir FCPD_SIM=$root/usr/bin/fcpd-sim TMPDIR=$scratch
out=$("$root/usr/bin/fcpdiag" --sim tour 2>"$scratch/err")
code=$?
[[ $code == 0 ]] || fail "fcpdiag --sim tour exited $code: $(cat "$scratch/err")"
diff -u "$source_dir/tests/integration/cli/golden/tour.out" - <<<"$out" >"$scratch/diff" ||
  fail "fcpdiag --sim tour differs from the golden text:
$(head -40 "$scratch/diff")"
"$root/usr/bin/fcpd-sim" --version | grep -q '^fcpd-sim [0-9]' || fail "fcpd-sim --version"

if ((failures)); then
  echo "debs: $failures failures" >&2
  exit 1
fi
echo "debs: the packages install what they should and run the golden tour"
