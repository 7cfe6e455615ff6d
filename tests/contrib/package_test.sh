#!/usr/bin/env bash
# cpack builds the three Debian packages from this build; unpacked into a
# scratch root, the installed zyltool runs without LD_LIBRARY_PATH and
# each package holds its part.
# Usage: package_test.sh BUILD_DIR PREFIX
set -u
build=${1:?build dir} prefix=${2:?install prefix}
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || { echo "cpack or dpkg-deb missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
status=0
for pkg in libzyl1 zyl libzyl-dev; do
    deb=$(ls "$work/out/${pkg}_"*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { echo "FAIL: no $pkg package"; status=1; continue; }
    dpkg-deb -x "$deb" "$work/root" || status=1
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || { echo "FAIL: $deb is not $pkg"; status=1; }
done
root=$work/root$prefix
for f in bin/zyltool bin/zylupdate bin/zylcached bin/zylcgi include/zyl.h share/man/man1/zyltool.1 \
    share/man/man8/zylcached.8 share/bash-completion/completions/zyltool lib/systemd/system/zylcached.service; do
    [ -e "$root/$f" ] || { echo "FAIL: $f is in no package"; status=1; }
done
version=$(env -u LD_LIBRARY_PATH "$root/bin/zyltool" --version 2>&1 | head -1)
case $version in
    "ZYLtool 1.4.4  Copyright (C) the ZYL project developers (1.400400)") ;;
    *) echo "FAIL: installed zyltool --version: $version"; status=1 ;;
esac
# The drawing module sits beside the library it serves.
[ -n "$(find "$root" -name libzyl_graph_cairo.so)" ] ||
    { echo "FAIL: the drawing module is in no package"; status=1; }
[ "$status" -eq 0 ] && echo "package: libzyl1, zyl and libzyl-dev install and run"
exit "$status"
