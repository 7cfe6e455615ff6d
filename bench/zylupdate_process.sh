#!/bin/sh
# Times one-shot programs as whole processes against minimal static C
# programs doing the same work directly with system calls: `zylupdate
# FILE N:42` against raw_update.c, `zyltool fetch FILE AVERAGE -s -1d`
# (288 rows of 4 data sources) against raw_fetch.c (open, header read,
# pread of the rows, print), for each build given; then shows each
# program's page faults (perf stat, when installed) and the dynamic
# loader's share of its start-up (LD_DEBUG=statistics).  Several builds
# are timed side by side in the same run, e.g. one before and one after a
# change:
#   bench/zylupdate_process.sh [--table] [build-dir ...]   (default build/release)
# --table prints only one tab-separated line per program and build:
# command, median ms, anchor's median ms, ratio, page faults, anchor's.
# Uses hyperfine when installed, else a loop timed with date +%s%N.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
table=0
if [ "${1:-}" = --table ]; then
    table=1
    shift
fi
[ $# -gt 0 ] || set -- "$here/../build/release"
work=$(mktemp -d /tmp/zylproc.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset ZYLCACHED_ADDRESS || true

cc -O2 -static -o "$work/raw_update" "$here/raw_update.c"
cc -O2 -static -o "$work/raw_fetch" "$here/raw_fetch.c"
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
echo "$work/raw_fetch $work/year.zyl" >>"$work/commands"

# The anchor of a command: the raw program doing the same.
anchor() {
    case $1 in
    *zylupdate*) echo "$work/raw_update $work/raw.zyl" ;;
    *zyltool\ fetch*) echo "$work/raw_fetch $work/year.zyl" ;;
    *) echo "$1" ;;
    esac
}
# Page faults of one run of a command (counts do not drift with the load).
faults() {
    # shellcheck disable=SC2086
    perf stat -x, -r 20 -e page-faults $1 2>&1 >/dev/null | sed -n 's/^\([0-9.]*\),.*page-faults.*/\1/p'
}
have_perf=0
if command -v perf >/dev/null 2>&1 && perf stat -e page-faults true >/dev/null 2>&1; then
    have_perf=1
fi

if [ $table = 1 ]; then
    command -v hyperfine >/dev/null 2>&1 || { echo "zylupdate_process.sh: --table needs hyperfine" >&2; exit 1; }
    set --
    while read -r cmd; do set -- "$@" "$cmd"; done <"$work/commands"
    # Its warnings about outliers on a busy machine would break the table.
    hyperfine -N --warmup 100 --runs 2000 --style none --export-json "$work/times.json" "$@" \
        >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
    while read -r cmd; do
        case $cmd in "$work"/raw_*) continue ;; esac
        a=$(anchor "$cmd")
        if [ $have_perf = 1 ]; then
            echo "$cmd	$(faults "$cmd")	$a	$(faults "$a")"
        else
            echo "$cmd	-	$a	-"
        fi
    done <"$work/commands" >"$work/faults"
    python3 - "$work/times.json" "$work/faults" <<'PY'
import json, sys
med = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
for line in open(sys.argv[2]):
    cmd, f, anchor, fa = line.rstrip("\n").split("\t")
    print("%s\t%.3f\t%.3f\t%.2f\t%s\t%s" % (cmd, med[cmd] * 1e3, med[anchor] * 1e3,
                                          med[cmd] / med[anchor], f, fa))
PY
    exit 0
fi

if command -v hyperfine >/dev/null 2>&1; then
    set --
    while read -r cmd; do set -- "$@" "$cmd"; done <"$work/commands"
    hyperfine -N --warmup 100 --runs 2000 --style basic --export-json "$work/times.json" "$@"
    # Medians resist the outliers of a busy machine better than means.
    if command -v python3 >/dev/null 2>&1; then
        python3 - "$work/times.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
raw = {"zylupdate": runs[-2]["median"], "fetch": runs[-1]["median"]}
print("\nMedians, and their ratio to the raw program doing the same:")
for r in runs:
    base = raw["zylupdate"] if "zylupdate" in r["command"] or "raw_update" in r["command"] \
        else raw["fetch"]
    print("  %7.3f ms  %5.2fx  %s" % (r["median"] * 1e3, r["median"] / base, r["command"]))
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

if [ $have_perf = 1 ]; then
    echo
    echo "Page faults (perf stat, mean of 20 runs):"
    while read -r cmd; do echo "  $(faults "$cmd")  $cmd"; done <"$work/commands"
fi

echo
echo "Dynamic loader, cycles (LD_DEBUG=statistics, median of 21 runs):"
while read -r cmd; do
    case $cmd in "$work"/raw_*) continue ;; esac
    j=0
    while [ $j -lt 21 ]; do
        # shellcheck disable=SC2086
        LD_DEBUG=statistics $cmd 2>&1 >/dev/null |
            sed -n 's/.*total startup time in dynamic loader: *\([0-9]*\) cycles.*/\1/p'
        j=$((j + 1))
    done | sort -n | sed -n 11p | sed "s|^|  |; s|\$|  $cmd|"
done <"$work/commands"
