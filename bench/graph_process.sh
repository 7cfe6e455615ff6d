#!/bin/sh
# Times chart drawing as whole processes, side by side in one run:
#   (a) one week at 5-minute steps (2,016 rows of three data sources),
#   (b) 100,000 rows at 60-second steps,
# each drawn as an 800x300 PNG with two lines, an area and a legend with
# average, maximum and last of each line by `zyltool graph`, by a minimal
# program written against cairo (cairo_lines.c) and by gnuplot's pngcairo
# terminal.  The two others read the rows from a text file exported with
# `zyltool fetch` before any timing, so our reader is not timed in them.
# Then (c) in-process charts per second (zyl_graph_bench) when built.
#   bench/graph_process.sh [build-dir]   (default build/release)
# Installs gnuplot-nox and hyperfine when missing (through sudo unless
# root); without hyperfine, a loop timed with date +%s%N gives medians.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
zyltool=$build/src/zyltool
work=$(mktemp -d /tmp/zylgraph.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset ZYLCACHED_ADDRESS || true
# Labels in one zone whatever the machine's, the same for all three.
export TZ=UTC

missing=
command -v gnuplot >/dev/null 2>&1 || missing="$missing gnuplot-nox"
command -v hyperfine >/dev/null 2>&1 || missing="$missing hyperfine"
pkg-config --exists cairo 2>/dev/null || missing="$missing libcairo2-dev"
if [ -n "$missing" ]; then
    sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "installing$missing"
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >"$work/apt.log" 2>&1 ||
        { tail -n 5 "$work/apt.log" >&2; echo "could not install$missing; going on without" >&2; }
fi

cc -O2 -o "$work/cairo_lines" "$here/cairo_lines.c" $(pkg-config --cflags --libs cairo) -lm

day=1699920000 # midnight UTC: a multiple of every step below

# make_db NAME STEP ROWS: a database of three gauges with ROWS rows of a
# smooth varied signal (a daily wave, slower and faster ones on top), fed
# a thousand readings per update call; then the rows as text, "t a b c".
make_db() {
    db=$work/$1.zyl
    "$zyltool" create "$db" --start "$day" --step "$2" \
        DS:a:GAUGE:600:U:U DS:b:GAUGE:600:U:U DS:c:GAUGE:600:U:U "RRA:AVERAGE:0.5:1:$3"
    awk -v start="$day" -v step="$2" -v n="$3" 'BEGIN {
        pi = atan2(0, -1)
        for (i = 1; i <= n; i++) {
            t = start + i * step; d = 2 * pi * t / 86400
            a = 50 + 20 * sin(d) + 6 * sin(d * 7.3 + 1) + 2 * sin(d * 31 + 0.5)
            b = 35 + 12 * sin(d - 1.2) + 4 * sin(d * 3.1)
            c = 15 + 8 * sin(d * 0.5) ^ 2 + 3 * sin(d * 11)
            printf "%d:%.3f:%.3f:%.3f\n", t, a, b, c
        }
    }' | xargs -n 1000 "$zyltool" update "$db"
    "$zyltool" fetch "$db" AVERAGE --start "$day" --end "$(($day + $2 * $3))" |
        awk -v last="$(($day + $2 * $3))" '$1 ~ /:$/ { sub(":", "", $1); if ($1 <= last) print }' >"$work/$1.dat"
}

# gnuplot_script NAME W H FORMAT TITLE: the same chart for gnuplot (its stats
# command gives the legend's numbers, before time mode, which it refuses).
gnuplot_script() {
    cat >"$work/$1.gp" <<EOF
set terminal pngcairo size $2,$3 font "DejaVu Sans,8"
set output "$work/$1-gnuplot.png"
set datafile missing "nan"
stats "$work/$1.dat" using 2 name "A" nooutput
stats "$work/$1.dat" using 3 name "B" nooutput
stats "$work/$1.dat" using 2 every ::(int(A_records) - 1) name "LA" nooutput
stats "$work/$1.dat" using 3 every ::(int(B_records) - 1) name "LB" nooutput
set xdata time
set timefmt "%s"
set format x "$4"
set title "$5"
set grid
set key below
plot "$work/$1.dat" using 1:4 with filledcurves x1 lc rgb "#8cd98c" title "c", \\
     "" using 1:2 with lines lc rgb "#cc1a1a" lw 1 title sprintf("a  avg %8.2f  max %8.2f  last %8.2f", A_mean, A_max, LA_mean), \\
     "" using 1:3 with lines lc rgb "#1a33cc" lw 2 title sprintf("b  avg %8.2f  max %8.2f  last %8.2f", B_mean, B_max, LB_mean)
EOF
}

# zyl_command NAME END TITLE: the chart as a zyltool command line.
zyl_command() {
    db=$work/$1.zyl
    printf '%s' "$zyltool graph $work/$1-zyl.png --width 800 --height 300 --start $day --end $2 --title '$3'"
    for v in a b c; do printf ' DEF:%s=%s:%s:AVERAGE' "$v" "$db" "$v"; done
    for v in a b; do printf ' VDEF:%savg=%s,AVERAGE VDEF:%smax=%s,MAXIMUM VDEF:%slast=%s,LAST' "$v" "$v" "$v" "$v" "$v" "$v"; done
    printf ' %s' "AREA:c#8cd98c:c 'COMMENT:\l'"
    printf " LINE1:a#cc1a1a:a 'GPRINT:aavg:avg %%8.2lf' 'GPRINT:amax:max %%8.2lf' 'GPRINT:alast:last %%8.2lf\\\\l'"
    printf " LINE2:b#1a33cc:b 'GPRINT:bavg:avg %%8.2lf' 'GPRINT:bmax:max %%8.2lf' 'GPRINT:blast:last %%8.2lf\\\\l'"
    echo
}

make_db week 300 2016
make_db big 60 100000
echo "rows: week $(wc -l <"$work/week.dat"), 100k $(wc -l <"$work/big.dat")"

# The image size zyltool chooses for an 800x300 plot area; the others draw
# an image of that size.  Without a working graph, a likely size.
zyl_ok=1
eval "$(zyl_command week $(($day + 2016 * 300)) 'one week')" >"$work/size" 2>"$work/graph.err" || zyl_ok=0
if [ "$zyl_ok" -eq 1 ]; then
    size=$(sed -n 1p "$work/size")
else
    echo "zyltool graph failed ($(cat "$work/graph.err")); timing the others only"
    size=897x411
fi
w=${size%x*}
h=${size#*x}
echo "image ${w}x${h}"
gnuplot_script week "$w" "$h" "%a %d" "one week"
gnuplot_script big "$w" "$h" "%d %b" "100,000 rows"

# time_set NAME RUNS COMMAND...: medians of the commands, ratios to the
# first (and of the second to the third).
time_set() {
    name=$1 runs=$2
    shift 2
    echo
    echo "== $name"
    if command -v hyperfine >/dev/null 2>&1; then
        hyperfine -N --warmup 5 --runs "$runs" --style basic --export-json "$work/$name.json" "$@" >"$work/$name.log"
        python3 - "$work/$name.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
base = runs[0]["median"]
for r in runs:
    print("  %8.2f ms  %5.2fx  %s" % (r["median"] * 1e3, r["median"] / base, r["command"][:100]))
if len(runs) == 3:
    print("  zyltool graph / gnuplot: %.2fx" % (runs[1]["median"] / runs[2]["median"]))
PY
    else
        base= medians=
        for cmd in "$@"; do
            j=0
            while [ $j -lt "$runs" ]; do
                t0=$(date +%s%N)
                eval "$cmd" >/dev/null
                t1=$(date +%s%N)
                echo $((t1 - t0))
                j=$((j + 1))
            done | sort -n | sed -n "$((runs / 2 + 1))p" >"$work/median"
            m=$(cat "$work/median")
            [ -n "$base" ] || base=$m
            medians="$medians $m"
            awk -v m="$m" -v b="$base" -v c="$cmd" 'BEGIN { printf "  %8.2f ms  %5.2fx  %s\n", m / 1e6, m / b, substr(c, 1, 100) }'
        done
        # shellcheck disable=SC2086
        set -- $medians
        [ $# -ne 3 ] || awk -v z="$2" -v g="$3" 'BEGIN { printf "  zyltool graph / gnuplot: %.2fx\n", z / g }'
    fi
}

for set in week big; do
    if [ $set = week ]; then
        runs=200 end=$(($day + 2016 * 300)) title="one week"
    else
        runs=30 end=$(($day + 100000 * 60)) title="100,000 rows"
    fi
    cairo="$work/cairo_lines $work/$set.dat $work/$set-cairo.png $w $h 800 300 '$title'"
    gnuplot="gnuplot $work/$set.gp"
    if [ "$zyl_ok" -eq 1 ]; then
        time_set "$set: cairo_lines, zyltool graph, gnuplot" "$runs" "$cairo" "$(zyl_command $set $end "$title")" "$gnuplot"
    else
        time_set "$set: cairo_lines, gnuplot" "$runs" "$cairo" "$gnuplot"
    fi
done

# Keep the images of the last run for a look: GRAPH_BENCH_KEEP=dir.
if [ -n "${GRAPH_BENCH_KEEP:-}" ]; then
    mkdir -p "$GRAPH_BENCH_KEEP"
    cp "$work"/*.png "$GRAPH_BENCH_KEEP"/
fi

echo
echo "targets: week at most 1.5x cairo_lines and below gnuplot; 100k below gnuplot;"
echo "         at least 250 week charts per second in-process on one core"

bench=$build/bench/zyl_graph_bench
if [ -x "$bench" ] && [ "$zyl_ok" -eq 1 ]; then
    echo
    echo "== in-process charts on one core (items_per_second = charts/s)"
    pin=
    command -v taskset >/dev/null 2>&1 && pin="taskset -c 0"
    $pin "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>&1 |
        grep -E 'median|ERROR' || true
fi
