#!/bin/sh
# Calls per second of the language extensions beside the same calls from C,
# in one run: a fetch of one day (288 rows of 4 data sources) and an update
# of one reading, each made CALLS times in a loop inside one process.
#   bench/binding_calls.sh [build-dir [calls]]   (default build/release, 20000)
# Languages whose extension the build lacks are left out.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
calls=${2:-20000}
work=$(mktemp -d /tmp/zylcalls.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset ZYLCACHED_ADDRESS || true

first=1199998800
# Two days of readings up to now, so that the day fetched holds numbers.
from=$(($(date +%s) / 300 * 300 - 2 * 86400))
"$build/src/zyltool" create "$work/day.zyl" --start $from --step 300 \
    DS:a:GAUGE:600:U:U DS:b:GAUGE:600:U:U DS:c:GAUGE:600:U:U DS:d:GAUGE:600:U:U RRA:AVERAGE:0.5:1:105120
"$build/src/zyltool" update "$work/day.zyl" $(awk -v from=$from 'BEGIN {
    for (i = 1; i <= 576; ++i) printf "%d:%d.5:%d:%d:%d\n", from + 300 * i, i, i + 1, i + 2, i + 3 }')
fresh() {
    "$build/src/zyltool" create "$work/$1.zyl" --start $first --step 300 DS:a:GAUGE:600:U:U \
        DS:b:GAUGE:600:U:U DS:c:GAUGE:600:U:U DS:d:GAUGE:600:U:U RRA:AVERAGE:0.5:1:600 \
        RRA:AVERAGE:0.5:6:700 RRA:AVERAGE:0.5:24:775
    echo "$work/$1.zyl"
}

cc -O2 -o "$work/binding_calls" "$here/binding_calls.c" -I"$here/../include" -L"$build/src" -lzyl \
    -Wl,-rpath,"$build/src"
"$work/binding_calls" "$work/day.zyl" "$(fresh c)" $first "$calls" | sed 's/^/C /' >"$work/rates"

if [ -f "$build/bindings/perl/lib/ZYLs.pm" ]; then
    perl -I"$build/bindings/perl/lib" -MZYLs -MTime::HiRes=time -e '
        my ($day, $db, $first, $calls) = @ARGV;
        my $t = time;
        for (1 .. $calls) { my @r = ZYLs::fetch($day, "AVERAGE", "-s", "-1d"); die ZYLs::error() unless @r == 4 }
        printf "Perl fetch %.0f\n", $calls / (time - $t);
        $t = time;
        for my $i (1 .. $calls) { ZYLs::update($db, ($first + 300 * $i) . ":1:2:3:4") or die ZYLs::error() }
        printf "Perl update %.0f\n", $calls / (time - $t);
    ' "$work/day.zyl" "$(fresh perl)" $first "$calls" >>"$work/rates"
fi
if [ -f "$build/bindings/ruby/ZYL.so" ]; then
    ruby -I"$build/bindings/ruby" -e '
        require "ZYL"
        day, db, first, calls = ARGV[0], ARGV[1], ARGV[2].to_i, ARGV[3].to_i
        clock = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
        t = clock.()
        calls.times { ZYL.fetch(day, "AVERAGE", "-s", "-1d") }
        printf("Ruby fetch %.0f\n", calls / (clock.() - t))
        t = clock.()
        (1..calls).each { |i| ZYL.update(db, "#{first + 300 * i}:1:2:3:4") }
        printf("Ruby update %.0f\n", calls / (clock.() - t))
    ' "$work/day.zyl" "$(fresh ruby)" $first "$calls" >>"$work/rates"
fi

# One line per language: calls per second and the ratio of C's time to it.
awk '
    { rate[$1, $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END {
        printf "%-6s %14s %8s %14s %8s\n", "", "fetch 1 day/s", "x C", "update/s", "x C"
        for (i = 1; i <= n; ++i) {
            l = order[i]
            printf "%-6s %14d %8.2f %14d %8.2f\n", l, rate[l, "fetch"], rate["C", "fetch"] / rate[l, "fetch"],
                rate[l, "update"], rate["C", "update"] / rate[l, "update"]
        }
    }' "$work/rates"
