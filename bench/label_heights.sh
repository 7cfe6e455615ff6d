#!/bin/sh
# The pixel height of the y axis' digit labels of one chart, 800x300 plot,
# drawn by `zyltool graph` with its default fonts and by gnuplot's pngcairo
# terminal with its own default font at the same image size; measured by
# label_height.py.  Ours should be at least as tall.
#   bench/label_heights.sh [build-dir]   (default build/release)
# Needs gnuplot (Debian's gnuplot-nox) and python3-pil.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
zyltool=$build/src/zyltool
work=$(mktemp -d /tmp/zyllabels.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset ZYLCACHED_ADDRESS || true
export TZ=UTC LC_ALL=C

day=1699920000
rows=2016
"$zyltool" create "$work/w.zyl" --start "$day" --step 300 DS:a:GAUGE:600:U:U "RRA:AVERAGE:0.5:1:$rows"
awk -v start="$day" -v n="$rows" 'BEGIN {
    for (i = 1; i <= n; i++) printf "%d:%.3f\n", start + i * 300, 50 + 20 * sin(i / 50)
}' | tee "$work/w.txt" | xargs -n 1000 "$zyltool" update "$work/w.zyl"
tr ':' ' ' <"$work/w.txt" >"$work/w.dat"

size=$("$zyltool" graph "$work/zyl.png" --width 800 --height 300 --start "$day" \
    --end $((day + rows * 300)) "DEF:a=$work/w.zyl:a:AVERAGE" "LINE1:a#cc1a1a:a")
echo "image $size"
cat >"$work/g.gp" <<GP
set terminal pngcairo size ${size%x*},${size#*x}
set output "$work/gnuplot.png"
set xdata time
set timefmt "%s"
set format x "%a %d"
set grid
plot "$work/w.dat" using 1:2 with lines lc rgb "#cc1a1a" title "a"
GP
gnuplot "$work/g.gp"
/usr/bin/python3 "$here/label_height.py" "$work/zyl.png" "$work/gnuplot.png" | sed "s|$work/||"
