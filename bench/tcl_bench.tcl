# Calls per second of the Tcl package: one fetch of one day (288 rows of 4
# data sources, at 5-minute steps, from a one-year archive) and one update,
# to set beside zyl_fetch_bench and zyl_update_bench.  Run a Release build
# by hand:
#   TCLLIBPATH=build/release/bindings/tcl tclsh8.6 bench/tcl_bench.tcl
package require Zyl

set dir [exec mktemp -d]
set year [file join $dir year.zyl]
set last_up 1700006400
set step 300
set rows [expr {365 * 288}]
Zyl::create $year --step $step --start [expr {$last_up - $rows * $step}] \
    DS:a:GAUGE:600:U:U DS:b:GAUGE:600:U:U DS:c:GAUGE:600:U:U DS:d:GAUGE:600:U:U \
    RRA:AVERAGE:0.5:1:$rows
set readings {}
for {set i $rows} {$i > 0} {incr i -1} {
    set v [expr {($i % 1000) * 0.37}]
    lappend readings [expr {$last_up - ($i - 1) * $step}]:$v:[expr {$v + 1}]:[expr {$v * 2}]:7
}
Zyl::update $year {*}$readings

# Calls per second of script, measured over at least a second.
proc rate {script} {
    set n 1
    while 1 {
        set us [lindex [time [list uplevel #0 $script] $n] 0]
        if {$us * $n >= 1000000} {return [expr {1e6 / $us}]}
        set n [expr {$n * 4}]
    }
}

set fetch [list Zyl::fetch $year AVERAGE -s [expr {$last_up - 86400}] -e $last_up]
if {[llength [{*}$fetch]] != 288 * 4} {error "fetch of one day returned [llength [{*}$fetch]] values"}
puts [format "fetch of one day: %.0f calls/s" [rate $fetch]]

set upd [file join $dir update.zyl]
Zyl::create $upd --step 300 --start 1000000000 DS:a:GAUGE:600:U:U RRA:AVERAGE:0.5:1:1000
set ::t 1000000000
puts [format "update:           %.0f calls/s" [rate {Zyl::update $::upd [incr ::t]:1}]]

exec rm -rf $dir
