#!/bin/sh
# Time per call of the language extensions beside the same calls from C, in
# one run: a fetch of one day (288 rows of 4 data sources) and an update of
# one reading.  For the fetch each language also builds, by itself, a result
# of the same shape with as many fresh values (its own cost of that
# structure), and the table sets the fetch against the C call plus that
# cost.  Every figure is the best of ROUNDS rounds of CALLS / ROUNDS calls,
# in microseconds.
#   bench/binding_calls.sh [build-dir [calls [rounds]]]
#   (default build/release, 20000, 5)
# Languages whose extension the build lacks are left out.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
calls=${2:-20000}
rounds=${3:-5}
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
day="$work/day.zyl"

# The C calls through both libraries: Tcl's extension links the one with a
# context per thread.
for lib in zyl zyl_th; do
    cc -O2 -o "$work/calls_$lib" "$here/binding_calls.c" -I"$here/../include" -L"$build/src" \
        -l$lib -Wl,-rpath,"$build/src"
done
"$work/calls_zyl" "$day" "$(fresh c)" $first "$calls" "$rounds" | sed 's/^/C /' >"$work/times"
"$work/calls_zyl_th" "$day" "$(fresh cth)" $first "$calls" "$rounds" | sed 's/^/Cth /' \
    >>"$work/times"

# Each language prints "<Lang> fetch|own|update <us per call>".  Its own
# cost builds the rows fetch returns, with the names and times around them.
if [ -f "$build/bindings/perl/lib/ZYLs.pm" ]; then
    perl -I"$build/bindings/perl/lib" -MZYLs -MTime::HiRes=time -e '
        my ($day, $db, $first, $calls, $rounds) = @ARGV;
        my $per = int($calls / $rounds) || 1;
        my @got = ZYLs::fetch($day, "AVERAGE", "-s", "-1d");
        die ZYLs::error() unless @got == 4;
        my $rows = @{$got[3]};
        my ($fetch, $own, $update) = (1e30, 1e30, 1e30);
        my $t = $first;
        for (1 .. $rounds) {
            my $began = time;
            for (1 .. $per) { my @r = ZYLs::fetch($day, "AVERAGE", "-s", "-1d") }
            my $took = (time - $began) / $per;
            $fetch = $took if $took < $fetch;
            $began = time;
            for (1 .. $per) {
                my @r = ($t + 300, 300, [qw(a b c d)], [map { [0.5, 1.5, 2.5, 3.5] } 1 .. $rows]);
            }
            $took = (time - $began) / $per;
            $own = $took if $took < $own;
            $began = time;
            for (1 .. $per) { $t += 300; ZYLs::update($db, "$t:1:2:3:4") or die ZYLs::error() }
            $took = (time - $began) / $per;
            $update = $took if $took < $update;
        }
        printf "Perl fetch %.3f\nPerl own %.3f\nPerl update %.3f\n", 1e6 * $fetch, 1e6 * $own,
            1e6 * $update;
    ' "$day" "$(fresh perl)" $first "$calls" "$rounds" >>"$work/times"
fi
if [ -f "$build/bindings/ruby/ZYL.so" ]; then
    ruby -I"$build/bindings/ruby" -e '
        require "ZYL"
        day, db, first, calls, rounds = ARGV[0], ARGV[1], ARGV[2].to_i, ARGV[3].to_i, ARGV[4].to_i
        per = [calls / rounds, 1].max
        clock = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
        rows = ZYL.fetch(day, "AVERAGE", "-s", "-1d")[3].size
        fetch = own = update = Float::INFINITY
        t = first
        rounds.times do
            began = clock.()
            per.times { ZYL.fetch(day, "AVERAGE", "-s", "-1d") }
            fetch = [fetch, (clock.() - began) / per].min
            began = clock.()
            per.times do
                [t, t + 86400, %w[a b c d], Array.new(rows) { [0.5, 1.5, 2.5, 3.5] }, 300]
            end
            own = [own, (clock.() - began) / per].min
            began = clock.()
            per.times { ZYL.update(db, "#{t += 300}:1:2:3:4") }
            update = [update, (clock.() - began) / per].min
        end
        printf("Ruby fetch %.3f\nRuby own %.3f\nRuby update %.3f\n", 1e6 * fetch, 1e6 * own,
               1e6 * update)
    ' "$day" "$(fresh ruby)" $first "$calls" "$rounds" >>"$work/times"
fi
python=$(ls "$build"/bindings/python/zyltool*.so 2>/dev/null | head -n 1)
if [ -n "$python" ]; then
    # Python has no way to make a fresh float but arithmetic: each value is
    # a constant plus a zero held in a local.
    /usr/bin/python3 - "$build/bindings/python" "$day" "$(fresh python)" $first "$calls" \
        "$rounds" >>"$work/times" <<'PY'
import sys
import time
sys.path.insert(0, sys.argv[1])
import zyltool
day, db = sys.argv[2], sys.argv[3]
first, calls, rounds = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
per = max(calls // rounds, 1)
fetch_args = (day, "AVERAGE", "-s", "-1d")
rows = range(len(zyltool.fetch(*fetch_args)[2]))


def own(t, z=0.0):
    return ((t, t + 86400, 300), ("a", "b", "c", "d"),
            [(0.5 + z, 1.5 + z, 2.5 + z, 3.5 + z) for _ in rows])


best = {"fetch": 1e30, "own": 1e30, "update": 1e30}
t = first
loop = range(per)
for _ in range(rounds):
    began = time.perf_counter()
    for _ in loop:
        zyltool.fetch(*fetch_args)
    best["fetch"] = min(best["fetch"], (time.perf_counter() - began) / per)
    began = time.perf_counter()
    for _ in loop:
        own(t)
    best["own"] = min(best["own"], (time.perf_counter() - began) / per)
    began = time.perf_counter()
    for _ in loop:
        t += 300
        zyltool.update(db, f"{t}:1:2:3:4")
    best["update"] = min(best["update"], (time.perf_counter() - began) / per)
for what, took in best.items():
    print(f"Python {what} {1e6 * took:.3f}")
PY
fi
if [ -f "$build/bindings/tcl/zyl1.4.4/pkgIndex.tcl" ] && command -v tclsh >/dev/null; then
    # Tcl's fetch gives one flat list of the values as "%.2f" text.  The
    # script's list holds literals, which Tcl shares: its cost is the list
    # alone, the least a script can pay for it.
    cat >"$work/calls.tcl" <<'TCL'
package require Zyl
lassign $argv day db t calls rounds
set per [expr {max($calls / $rounds, 1)}]
set values [llength [Zyl::fetch $day AVERAGE -s -1d]]
proc fetch {day per} {
    for {set i 0} {$i < $per} {incr i} {Zyl::fetch $day AVERAGE -s -1d}
}
proc own {values per} {
    for {set i 0} {$i < $per} {incr i} {
        set l {}
        for {set j 0} {$j < $values} {incr j 4} {
            lappend l 0.50 1.50 2.50 3.50
        }
    }
}
proc update {db t per} {
    for {set i 0} {$i < $per} {incr i} {Zyl::update $db [incr t 300]:1:2:3:4}
    return $t
}
foreach what {fetch own update} {set best($what) 1e30}
for {set r 0} {$r < $rounds} {incr r} {
    foreach what {fetch own update} script [list [list fetch $day $per] [list own $values $per] \
            [list update $db $t $per]] {
        set began [clock microseconds]
        set result [{*}$script]
        set took [expr {double([clock microseconds] - $began) / $per}]
        if {$took < $best($what)} {set best($what) $took}
        if {$what eq "update"} {set t $result}
    }
}
foreach what {fetch own update} {puts [format "Tcl %s %.3f" $what $best($what)]}
TCL
    TCLLIBPATH="$build/bindings/tcl" tclsh "$work/calls.tcl" "$day" "$(fresh tcl)" $first \
        "$calls" "$rounds" >>"$work/times"
fi

# One line per language: fetch against the C call plus the language's own
# cost, and update against C.  Tcl's C anchor is the per-thread library.
awk '
    { us[$1, $2] = $3; if ($1 != "C" && $1 != "Cth" && !($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END {
        printf "fetch of one day and update of one reading, microseconds per call\n"
        printf "%-7s %8s %8s %8s %12s %9s %8s %8s\n", "", "C fetch", "own", "fetch",
            "f/(C+own)", "C update", "update", "u/C"
        for (i = 1; i <= n; ++i) {
            l = order[i]
            c = l == "Tcl" ? "Cth" : "C"
            printf "%-7s %8.2f %8.2f %8.2f %12.2f %9.2f %8.2f %8.2f\n", l, us[c, "fetch"],
                us[l, "own"], us[l, "fetch"], us[l, "fetch"] / (us[c, "fetch"] + us[l, "own"]),
                us[c, "update"], us[l, "update"], us[l, "update"] / us[c, "update"]
        }
    }' "$work/times"
