#!/bin/sh
# Times 1 M readings fed to `zyltool update FILE -` through a pipe against
# the same readings given as arguments, 1000 to a command (xargs -n 1000),
# each on a fresh copy of one database; prints both times and their ratio.
#   bench/update_stdin.sh [build-dir] [readings] [per-command]
#   (defaults build/release, 1000000, 1000)
# The readings are written to a file first, so their making is not timed;
# the pipe's writer is cat.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build/release"}
n=${2:-1000000}
per=${3:-1000}
tool="$build/src/zyltool"
work=$(mktemp -d /tmp/zylstdin.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset ZYLCACHED_ADDRESS || true

start=1199998800
"$tool" create "$work/base.zyl" --start "$start" --step 60 DS:a:GAUGE:600:U:U DS:b:COUNTER:600:U:U \
    RRA:AVERAGE:0.5:1:10080 RRA:AVERAGE:0.5:60:8760 RRA:MAX:0.5:60:8760
# One reading a minute, four to a line.
awk -v n="$n" -v s="$start" 'BEGIN {
    for (i = 1; i <= n; i++) {
        printf "%d:%d:%d%s", s + 60 * i, i % 97, i * 13, (i % 4 == 0 || i == n) ? "\n" : " "
    }
}' >"$work/readings"

now() { date +%s%N; }

cp "$work/base.zyl" "$work/pipe.zyl"
t0=$(now)
cat "$work/readings" | "$tool" update "$work/pipe.zyl" -
t1=$(now)

cp "$work/base.zyl" "$work/args.zyl"
t2=$(now)
xargs -n "$per" "$tool" update "$work/args.zyl" <"$work/readings"
t3=$(now)

# Both ways must leave the same file.
"$tool" dump "$work/pipe.zyl" >"$work/pipe.xml"
"$tool" dump "$work/args.zyl" >"$work/args.xml"
cmp -s "$work/pipe.xml" "$work/args.xml" || { echo "the two files differ" >&2; exit 1; }

pipe_ms=$(((t1 - t0) / 1000000))
args_ms=$(((t3 - t2) / 1000000))
echo "$n readings, $(nproc) CPUs, $tool"
echo "  piped into 'update FILE -':      $pipe_ms ms"
echo "  as arguments, xargs -n $per:    $args_ms ms"
awk -v p="$pipe_ms" -v a="$args_ms" 'BEGIN { printf "  arguments / pipe:                %.2f\n", a / (p > 0 ? p : 1) }'
