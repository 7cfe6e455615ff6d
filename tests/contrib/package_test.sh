#!/usr/bin/env bash
# The Debian packages as a new user gets them: a release build for /usr
# (kept in PACKAGE_BUILD_DIR, so a second run only re-packs), cpack -G DEB,
# then every package installed with dpkg -i and used with nothing in the
# environment: zyltool --version, each extension imported by its own
# interpreter, C programs built with pkg-config zyl and zyl_th, then purged.
#
# The install must never alter this machine: dpkg -i runs in a private
# mount namespace, chrooted into an overlay of / whose writes go to a tmpfs
# that vanishes with the namespace.  Where no overlay can be mounted (no
# root, no overlayfs), the packages are unpacked into a scratch root with
# dpkg-deb -x instead, their postinst run with DPKG_ROOT, and the checks get
# only variables that point into that root.
# Usage: package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
build=${2:?package build dir}
for tool in cpack dpkg-deb dpkg readelf cc pkg-config; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

# The build: tests and benchmarks are not packed, so they are not built.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DZYL_BUILD_TESTS=OFF -DZYL_BUILD_BENCH=OFF -DZYL_WERROR="${ZYL_WERROR:-OFF}" \
        >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring $build"; }
fi
cmake --build "$build" --parallel "$jobs" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; fail "building $build"; }
debs=$work/debs
(cd "$build" && cpack -G DEB -B "$debs" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail cpack; }

# Each package is there, with its interpreter among its dependencies.
packages="libzyl1 libzyl-dev zyl python3-zyl libzyl-perl ruby-zyl tcl-zyl"
declare -A wants=([python3-zyl]="python3 (>= 3." [libzyl-perl]="perlapi-5." [ruby-zyl]="libruby"
    [tcl-zyl]="tcl8.6" [zyl]="systemd | systemd-standalone-sysusers")
for pkg in $packages; do
    deb=$(ls "$debs/${pkg}_"*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no $pkg package"
    [ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "$deb is not $pkg"
    depends=$(dpkg-deb -f "$deb" Depends)
    if [ -n "${wants[$pkg]:-}" ]; then
        grep -qF "${wants[$pkg]}" <<<"$depends" || fail "$pkg depends on '$depends'"
    fi
    listing=$(dpkg-deb -c "$deb")
    grep -q " ./usr/share/doc/$pkg/copyright$" <<<"$listing" || fail "$pkg has no copyright file"
    dpkg-deb -x "$deb" "$work/unpacked"
done
# Every library an object of a package links is named by that package's
# Depends or Recommends, or by the Depends of one of those (an interpreter
# brings its own library), or comes from the C library or our own packages.
# names FIELD...: the package names of dependency fields, one per line.
names() { tr ',|' '\n\n' <<<"$*" | sed -E 's/\(.*//; s/:.*//; s/[[:space:]]//g' | sed '/^$/d'; }
for pkg in $packages; do
    deb=$(ls "$debs/${pkg}_"*.deb | head -n 1)
    direct=$(names "$(dpkg-deb -f "$deb" Depends)" "$(dpkg-deb -f "$deb" Recommends)")
    allowed="$direct libc6 $packages"
    for d in $direct; do
        allowed+=" $(names "$(dpkg-query -W -f='${Depends}' "$d" 2>/dev/null)")"
    done
    rm -rf "$work/one" && mkdir "$work/one" && dpkg-deb -x "$deb" "$work/one"
    while IFS= read -r -d '' f; do
        readelf -h "$f" >/dev/null 2>&1 || continue
        for soname in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [ -e "$work/unpacked/usr/lib/$(gcc -print-multiarch)/$soname" ] && continue
            path=$(ldconfig -p | awk -v n="$soname" '$1 == n { print $NF; exit }')
            [ -n "$path" ] || fail "${f#$work/one} needs $soname, which this machine lacks"
            owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1) ||
                owner=
            [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
            grep -qxF "$owner" <<<"$(tr ' ' '\n' <<<"$allowed")" ||
                fail "$pkg: ${f#$work/one} needs $soname of $owner, which $pkg does not name"
        done
    done < <(find "$work/one" -type f -print0)
done
triggers=$(dpkg-deb --ctrl-tarfile "$debs"/libzyl1_*.deb | tar -xO ./triggers)
grep -qx 'activate-noawait ldconfig' <<<"$triggers" || fail "libzyl1 has no ldconfig trigger"
# Nothing under /usr carries a RUNPATH: the library is on the loader's path.
while IFS= read -r -d '' f; do
    if readelf -h "$f" >/dev/null 2>&1; then
        dynamic=$(readelf -d "$f")
        ! grep -qE '\((RUN|R)PATH\)' <<<"$dynamic" || fail "${f#$work/unpacked} has a RUNPATH"
    fi
done < <(find "$work/unpacked/usr" -type f \( -path '*/bin/*' -o -name '*.so*' \) -print0)
for pc in zyl zyl_th; do
    file=$work/unpacked/usr/lib/$(gcc -print-multiarch)/pkgconfig/$pc.pc
    grep -qx 'prefix=/usr' "$file" || fail "$pc.pc: $(head -n 3 "$file")"
    ! grep -q '\.\.' "$file" || fail "$pc.pc names a path with '..'"
done

# What a user runs after installing; R is the root it was installed into
# ('' after dpkg -i), and ENV the variables that lead into it.
cat >"$work/thread.c" <<'EOF'
/* libzyl_th: each thread reads its own message. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include "zyl.h"
static void *other(void *arg) {
    (void)arg;
    zyl_clear_error();
    zyl_info_r("/nonexistent/a.zyl");
    return (void *)(strstr(zyl_get_error(), "a.zyl") ? "ok" : NULL);
}
int main(void) {
    pthread_t t;
    void *result;
    zyl_clear_error();
    zyl_info_r("/nonexistent/b.zyl");
    if (pthread_create(&t, NULL, other, NULL) != 0 || pthread_join(t, &result) != 0) return 1;
    if (result == NULL || strstr(zyl_get_error(), "b.zyl") == NULL) return 1;
    puts("ok");
    return 0;
}
EOF
cat >"$work/use.sh" <<'EOF'
set -u
work=$1 src=$2 R=${3:-}
fail() { echo "FAIL: $*"; exit 1; }
db=$work/use/db.zyl
mkdir -p "$work/use"
version=$(zyltool --version 2>&1 | head -n 1)
case $version in "ZYLtool 1.4.4 "*) ;; *) fail "installed zyltool --version: $version" ;; esac
zyltool create "$db" --start 1699999800 --step 300 DS:x:GAUGE:600:U:U RRA:AVERAGE:0.5:1:10 ||
    fail "zyltool create"
zylupdate "$db" 1700000100:1 1700000400:3 || fail zylupdate
out=$(python3 -B -c 'import sys, zyltool; print(zyltool.last(sys.argv[1]))' "$db" 2>&1)
[ "$out" = 1700000400 ] || fail "python3: import zyltool: $out"
out=$(perl -MZYLs -e 'print ZYLs::last($ARGV[0]) // ZYLs::error()' "$db" 2>&1)
[ "$out" = 1700000400 ] || fail "perl -MZYLs: $out"
out=$(ruby -e 'require "ZYL"; print ZYL.last(ARGV[0]).to_i' "$db" 2>&1)
[ "$out" = 1700000400 ] || fail "ruby require ZYL: $out"
tclsh=$(command -v tclsh || command -v tclsh8.6)
out=$(echo "puts [package require Zyl]; puts [Zyl::last {$db}]" | "$tclsh" 2>&1)
[ "$out" = $'1.4.4\n1700000400' ] || fail "tclsh package require Zyl: $out"
for pc in zyl zyl_th; do
    cflags=$(pkg-config --cflags "$pc") || fail "pkg-config --cflags $pc"
    cflags=${cflags%% }
    case $cflags in "" | "-I$R/usr/include") ;; *) fail "pkg-config --cflags $pc: $cflags" ;; esac
done
cc -o "$work/use/c_api" "$src/tests/c_api_test.c" $(pkg-config --cflags --libs zyl) ||
    fail "cc with pkg-config zyl"
"$work/use/c_api" || fail "the program built with pkg-config zyl"
cc -pthread -o "$work/use/thread" "$work/thread.c" $(pkg-config --cflags --libs zyl_th) ||
    fail "cc with pkg-config zyl_th"
readelf -d "$work/use/thread" | grep -q 'NEEDED.*\[libzyl_th\.so\.1\]' ||
    fail "not linked to libzyl_th"
[ "$("$work/use/thread")" = ok ] || fail "the program built with pkg-config zyl_th"
# The daemon's user and directories; its units installed, not enabled.
uid=$(awk -F: '$1 == "zylcached" { print $3 }' "$R/etc/passwd")
[ -n "$uid" ] || fail "no zylcached user"
owner=$(stat -c '%u %a' "$R/var/lib/zyl" "$R/var/lib/zyl/journal" | tr '\n' ' ')
[ "$owner" = "$uid 750 $uid 750 " ] || fail "/var/lib/zyl and its journal: $owner"
[ -f "$R/usr/lib/systemd/system/zylcached.service" ] || fail "no zylcached.service"
! ls "$R"/etc/systemd/system/*.wants/zylcached* >/dev/null 2>&1 || fail "the units were enabled"
echo "used as installed"
EOF

# run_in_overlay SCRIPT: SCRIPT as root, chrooted into an overlay of / in a
# mount namespace of its own; what it writes goes to a tmpfs that is gone
# when it ends.  The scratch and source directories are the real ones.
cat >"$work/enter.sh" <<'EOF'
set -e
w=$1 src=$2 script=$3
mkdir -p "$w/layer" "$w/merged"
mount -t tmpfs zyl-test "$w/layer"
mkdir "$w/layer/upper" "$w/layer/work"
mount -t overlay zyl-test -o "lowerdir=/,upperdir=$w/layer/upper,workdir=$w/layer/work" "$w/merged"
for dir in "$w" "$src"; do
    mkdir -p "$w/merged$dir"
    mount --bind "$dir" "$w/merged$dir"
done
mount -t proc proc "$w/merged/proc"
# A /dev and /run of its own: the machine's devices and service manager stay out.
mount -t tmpfs zyl-test "$w/merged/dev"
mknod -m 666 "$w/merged/dev/null" c 1 3
mknod -m 666 "$w/merged/dev/zero" c 1 5
mknod -m 666 "$w/merged/dev/urandom" c 1 9
ln -s /proc/self/fd "$w/merged/dev/fd"
ln -s /proc/self/fd/0 "$w/merged/dev/stdin"
ln -s /proc/self/fd/1 "$w/merged/dev/stdout"
ln -s /proc/self/fd/2 "$w/merged/dev/stderr"
mount -t tmpfs zyl-test "$w/merged/run"
exec chroot "$w/merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    sh "$script" "$w" "$src"
EOF
run_in_overlay() {
    command -v unshare >/dev/null && [ "$(id -u)" -eq 0 ] &&
        unshare --mount --propagation private sh "$work/enter.sh" "$work" "$src" "$1" 2>&1
}
echo 'echo ok' >"$work/probe.sh"
if [ "$(run_in_overlay "$work/probe.sh")" = ok ]; then
    echo "dpkg -i into an overlay of / that is discarded afterwards"
    cat >"$work/install.sh" <<EOF
set -e
dpkg -i $debs/*.deb >$work/dpkg-install.log 2>&1 || { cat $work/dpkg-install.log; exit 1; }
ldconfig -p | grep -q 'libzyl\.so\.1 ' || { echo "FAIL: the ldconfig trigger did not run"; exit 1; }
bash $work/use.sh $work $src
dpkg --purge $packages >$work/dpkg-purge.log 2>&1 || { cat $work/dpkg-purge.log; exit 1; }
! ldconfig -p | grep -q libzyl || { echo "FAIL: libzyl stays in the loader's cache"; exit 1; }
[ ! -e /usr/bin/zyltool ] || { echo "FAIL: purge left /usr/bin/zyltool"; exit 1; }
echo purged
EOF
    out=$(run_in_overlay "$work/install.sh")
    status=$?
else
    echo "no overlay of / possible here: the packages unpacked into a scratch root"
    root=$work/root
    mkdir -p "$root/etc"
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
    dpkg-deb --ctrl-tarfile "$debs"/zyl_*.deb | tar -xO ./postinst >"$work/postinst"
    DPKG_ROOT=$root sh "$work/postinst" configure || fail "zyl's postinst"
    arch=$(gcc -print-multiarch)
    lib=$root/usr/lib/$arch
    perl_dir=$(dirname "$(find "$root" -name ZYLs.pm | head -n 1)")
    ruby_dir=$(dirname "$(find "$root" -name ZYL.so | head -n 1)")
    out=$(env -i PATH="$root/usr/bin:/usr/bin:/bin" LC_ALL=C.UTF-8 LD_LIBRARY_PATH="$lib" \
        PYTHONPATH="$root/usr/lib/python3/dist-packages" PERL5LIB="$perl_dir" RUBYLIB="$ruby_dir" \
        TCLLIBPATH="$root/usr/lib/tcltk" PKG_CONFIG_PATH="$lib/pkgconfig" \
        PKG_CONFIG_SYSROOT_DIR="$root" \
        LIBRARY_PATH="$lib" bash "$work/use.sh" "$work" "$src" "$root" 2>&1)
    status=$?
fi
echo "$out"
[ "$status" -eq 0 ] || exit 1
echo "package: $packages install and work"
