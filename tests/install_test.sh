#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as another project
# and a user would: builds a C program against the library through
# pkg-config, and runs the installed programs with nothing from the
# environment pointing at the tree (no LD_LIBRARY_PATH, no ZYL_LOCALEDIR),
# also after the whole tree has been moved, and imports the installed
# Python module (when ZYL_TEST_PYTHON names its interpreter).  And the
# build-tree programs and module must not load libraries from the directory
# they are started in.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# The programs run with a plain environment: nothing that names the tree.
plain() { env -u LD_LIBRARY_PATH -u ZYL_LOCALEDIR -u ZYLCACHED_ADDRESS "$@"; }
# An interpreter, without the build's sanitizer runtime, loading an
# extension of the build: ZYL_TEST_PRELOAD holds what it needs first.
interp() { plain env ${ZYL_TEST_PRELOAD:+"LD_PRELOAD=$ZYL_TEST_PRELOAD" ASAN_OPTIONS=detect_leaks=0} "$@"; }

# A directory anyone could have written to, with a broken C library in
# it: the loader must never look there.
mkdir "$work/cwd"
echo "not a library" >"$work/cwd/libc.so.6"
echo "not a library" >"$work/cwd/libzyl.so.1"
for prog in zyltool zylupdate zylcached; do
    built=$(find "$build" -name "$prog" -type f -perm -u+x | head -n 1)
    [ -n "$built" ] || fail "no $prog in $build"
    status=0
    err=$(cd "$work/cwd" && plain "$built" --help 2>&1 >/dev/null) || status=$?
    if [ "$status" -eq 127 ] || grep -q 'error while loading shared libraries' <<<"$err"; then
        fail "$built loads libraries from the current directory: $err"
    fi
done

python_import() { # directory, code, arguments...
    local dir=$1
    shift
    (cd "$work/cwd" && interp PYTHONPATH="$dir" "$ZYL_TEST_PYTHON" -B -c "$@")
}
if [ -n "${ZYL_TEST_PYTHON:-}" ]; then
    built=$(find "$build" -name 'zyltool*.so' -type f | head -n 1)
    [ -n "$built" ] || fail "no Python module zyltool in $build"
    python_import "$(dirname "$built")" 'import zyltool' || fail "$built does not import from $work/cwd"
fi

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(dirname "$(find "$prefix" -name zyl.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc
libdir=$(pkg-config --variable=libdir zyl)
# The build's sanitizer runtime must link too; the flags come from the build.
cc -o "$work/prog" "$src/tests/c_api_test.c" $(pkg-config --cflags --libs zyl) ${ZYL_TEST_LDFLAGS:-}
LD_LIBRARY_PATH="$libdir" "$work/prog"

bindir=$(dirname "$(find "$prefix" -path '*/bin/zyltool' -type f | head -n 1)")
rel=$(realpath --relative-to="$bindir" "$libdir")
runpath=$(readelf -d "$bindir/zylcached" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
[ "$runpath" = "\$ORIGIN/$rel" ] || fail "installed zylcached has RUNPATH '$runpath', not '\$ORIGIN/$rel'"
# The one-shot programs have the library linked in: nothing of the tree to
# load, so no RUNPATH either.
for prog in zyltool zylupdate zylcgi; do
    [ -f "$bindir/$prog" ] || continue
    dynamic=$(readelf -d "$bindir/$prog")
    ! grep -qE '\((RUN|R)PATH\)|NEEDED.*libzyl' <<<"$dynamic" ||
        fail "installed $prog loads the library or has a RUNPATH: $dynamic"
done

# Moved elsewhere, the tree still runs as it is.
mv "$prefix" "$work/moved"
bin=${bindir/#$prefix/$work/moved}
db=$work/db.zyl
plain "$bin/zyltool" create "$db" --start 1699999800 --step 300 DS:x:GAUGE:600:U:U RRA:AVERAGE:0.5:1:10
plain "$bin/zylupdate" "$db" 1700000100:1
plain "$bin/zyltool" update "$db" 1700000400:3
out=$(plain "$bin/zyltool" fetch "$db" AVERAGE -s 1699999800 -e 1700000400)
grep -q '^1700000400: 3.0000000000e+00$' <<<"$out" || fail "installed zyltool fetch printed: $out"
# The graph operations of the installed program find the drawing module in
# the libdir, not beside the program.
if [ -n "$(find "$work/moved" -name 'libzyl_graph_cairo.so' | head -n 1)" ]; then
    plain "$bin/zyltool" graph "$work/g.png" --start 1699999800 --end 1700000400 \
        "DEF:x=$db:x:AVERAGE" LINE1:x#ff0000 >/dev/null || fail "installed zyltool graph failed"
    [ "$(head -c 4 "$work/g.png" | od -An -c | tr -d ' ')" = '211PNG' ] ||
        fail "installed zyltool graph wrote no PNG"
fi
# The language extensions that were built load from the installed tree
# alone and find the library there.
if [ -f "$build/bindings/perl/lib/ZYLs.pm" ]; then
    pm=$(find "$work/moved" -name ZYLs.pm | head -n 1)
    [ -n "$pm" ] || fail "ZYLs.pm not installed"
    so=$(find "$work/moved" -path '*/auto/ZYLs/ZYLs.so' | head -n 1)
    [ -n "$so" ] || fail "auto/ZYLs/ZYLs.so not installed"
    out=$(interp perl -I"$(dirname "$pm")" -MZYLs -e 'print ZYLs::last($ARGV[0]) // ZYLs::error()' "$db")
    [ "$out" = 1700000400 ] || fail "installed ZYLs::last printed: $out"
fi
if [ -f "$build/bindings/ruby/ZYL.so" ]; then
    so=$(find "$work/moved" -name ZYL.so | head -n 1)
    [ -n "$so" ] || fail "ZYL.so not installed"
    out=$(interp ruby -I"$(dirname "$so")" -e 'require "ZYL"; print ZYL.last(ARGV[0]).to_i' "$db")
    [ "$out" = 1700000400 ] || fail "installed ZYL.last printed: $out"
fi
# The Tcl package of the installed tree, from where Debian's tclsh looks
# below the prefix; it finds the library through its own runpath.
pkg=$(find "$work/moved" -name pkgIndex.tcl -path '*/zyl*' | head -n 1)
if [ -n "$pkg" ]; then
    tcldir=$(dirname "$pkg")
    [ "${tcldir#$work/moved/}" = "lib/tcltk/$(basename "$tcldir")" ] || fail "Tcl package installed in $tcldir"
    tclrel=$(realpath --relative-to="$tcldir" "${libdir/#$prefix/$work/moved}")
    runpath=$(readelf -d "$tcldir"/libtclzyl*.so | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
    [ "$runpath" = "\$ORIGIN/$tclrel" ] || fail "installed Tcl package has RUNPATH '$runpath'"
    out=$(echo "puts [package require Zyl]; puts [Zyl::last {$db}]" |
        interp TCLLIBPATH="$work/moved/lib/tcltk" tclsh8.6)
    [ "$out" = $'1.4.4\n1700000400' ] || fail "installed Tcl package printed: $out"
fi
# The Python module, where the interpreter looks for modules under the prefix.
if [ -n "${ZYL_TEST_PYTHON:-}" ]; then
    pydir=$work/moved/$ZYL_TEST_PYTHON_DIR
    module=$(find "$pydir" -maxdepth 1 -name 'zyltool*.so' 2>/dev/null | head -n 1 || true)
    [ -n "$module" ] || fail "no Python module zyltool in $pydir"
    out=$(python_import "$pydir" 'import sys, zyltool; print(zyltool.__version__, zyltool.last(sys.argv[1]))' "$db")
    [ "$out" = "1.4.4 1700000400" ] || fail "installed Python module printed: $out"
fi
# The German catalogue of the installed tree.
out=$(LC_ALL=C.UTF-8 LANGUAGE=de plain "$bin/zyltool")
grep -q '^Aufruf: zyltool ' <<<"$out" || fail "installed zyltool did not speak German: $out"
echo "installed library and programs usable"
