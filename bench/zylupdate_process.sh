#!/bin/sh
# Times one-shot programs as whole processes against a minimal static
# program doing the raw update (raw_update.c): `zylupdate FILE N:42` and
# `zyltool fetch FILE AVERAGE -s -1d` (288 rows of 4 data sources) of each
# build given, then shows the dynamic loader's share of each program's
# start-up (LD_DEBUG=statistics).  Several builds are timed side by side
# in the same run, e.g. one before and one after a change:
#   bench/zylupdate_process.sh [build-dir ...]   (default build/release)
# Uses hyperfine when installed, else a loop timed with date +%s%N.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/../build/release"
work=$(mktemp -d /tmp/zylproc.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset ZYLCACHED_ADDRESS || true

cc -O2 -static -o "$work/raw_update" "$here/raw_update.c"
first=$1
"$first/src/zyltool" create "$work/raw.zyl" --start 1199998800 --step 300 DS:x:GAUGE:600:U:U \
    RRA:AVERAGE:0.5:1:600 RRA:AVERAGE:0.5:6:700 RRA:AVERAGE:0.5:24:775 RRA:AVERAGE:0.5:288:797
"$first/src/zyltool" create "$work/year.zyl" --start "$(($(date +%s) - 2 * 86400))" --step 300 \
    DS:a:GAUGE:600:U:U DS:b:GAUGE:600:U:U DS:c:GAUGE:600:U:U DS:d:GAUGE:600:U:U RRA:AVERAGE:0.5:1:105120

# One command line per program and build; each build updates its own copy.
i=0
for build in "$@"; do
    i=$((i + 1))
    cp "$work/raw.zyl" "$work/db$i.zyl"
    echo "$build/src/zylupdate $work/db$i.zyl N:42" >>"$work/commands"
    echo "$build/src/zyltool fetch $work/year.zyl AVERAGE -s -1d" >>"$work/commands"
done
echo "$work/raw_update $work/raw.zyl" >>"$work/commands"

if command -v hyperfine >/dev/null 2>&1; then
    set --
    while read -r cmd; do set -- "$@" "$cmd"; done <"$work/commands"
    hyperfine -N --warmup 100 --runs 2000 --style basic --export-json "$work/times.json" "$@"
    # Medians resist the outliers of a busy machine better than means.
    if command -v python3 >/dev/null 2>&1; then
        python3 - "$work/times.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
raw = runs[-1]["median"]
print("\nMedians, and their ratio to the raw update:")
for r in runs:
    print("  %7.3f ms  %5.2fx  %s" % (r["median"] * 1e3, r["median"] / raw, r["command"]))
PY
    fi
else
    while read -r cmd; do
        n=2000
        t0=$(date +%s%N)
        j=0
        while [ $j -lt $n ]; do $cmd >/dev/null; j=$((j + 1)); done
        t1=$(date +%s%N)
        echo "$cmd: $(((t1 - t0) / n / 1000)) us per run"
    done <"$work/commands"
fi

echo
echo "Dynamic loader, cycles (LD_DEBUG=statistics, median of 21 runs):"
while read -r cmd; do
    case $cmd in "$work/raw_update"*) continue ;; esac
    j=0
    while [ $j -lt 21 ]; do
        # shellcheck disable=SC2086
        LD_DEBUG=statistics $cmd 2>&1 >/dev/null |
            sed -n 's/.*total startup time in dynamic loader: *\([0-9]*\) cycles.*/\1/p'
        j=$((j + 1))
    done | sort -n | sed -n 11p | sed "s|^|  |; s|\$|  $cmd|"
done <"$work/commands"
