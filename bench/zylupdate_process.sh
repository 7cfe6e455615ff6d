#!/bin/sh
# Times the one-shot zylupdate process against a minimal static program
# doing the raw update (raw_update.c), both as whole processes.
#   bench/zylupdate_process.sh [build-dir]   (default build/release)
# Uses hyperfine when installed, else a loop timed with date +%s%N.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
zylupdate=$build/src/zylupdate
zyltool=$build/src/zyltool
work=$(mktemp -d /tmp/zylproc.XXXXXX)
trap 'rm -rf "$work"' EXIT

cc -O2 -static -o "$work/raw_update" "$here/raw_update.c"
"$zyltool" create "$work/db.zyl" --start 1199998800 --step 300 DS:x:GAUGE:600:U:U \
    RRA:AVERAGE:0.5:1:600 RRA:AVERAGE:0.5:6:700 RRA:AVERAGE:0.5:24:775 RRA:AVERAGE:0.5:288:797
cp "$work/db.zyl" "$work/raw.zyl"
unset ZYLCACHED_ADDRESS || true

if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --warmup 50 --runs 2000 \
        "$zylupdate $work/db.zyl N:42" \
        "$work/raw_update $work/raw.zyl"
else
    for cmd in "$zylupdate $work/db.zyl N:42" "$work/raw_update $work/raw.zyl"; do
        n=2000
        t0=$(date +%s%N)
        i=0
        while [ $i -lt $n ]; do $cmd; i=$((i + 1)); done
        t1=$(date +%s%N)
        echo "$cmd: $(( (t1 - t0) / n / 1000 )) us per run"
    done
fi
