#!/usr/bin/env bash
# Drives the bash completion functions directly: COMP_WORDS/COMP_CWORD set
# from a command line, the completion function called, COMPREPLY compared.
# expect splits the line at blanks only, as bash does when COMP_WORDBREAKS
# holds neither ':' nor '='; expect_split also at ':' and '=', with
# COMP_LINE and COMP_POINT, as bash does by default, and compares what
# readline would insert.  completion_pty_test.py types into a real bash.
# Usage: completion_test.sh COMPLETION_FILE ZYLTOOL
set -u
completion=${1:?completion file}
zyltool=${2:?zyltool}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
PATH=$(dirname "$zyltool"):$PATH
"$zyltool" create db.zyl --start 1700000000 DS:temp:GAUGE:600:U:U DS:hum:GAUGE:600:U:U \
    RRA:AVERAGE:0.5:1:10 RRA:MAX:0.5:6:10 || exit 1
# shellcheck source=/dev/null
source "$completion"

status=0
# expect "command line" "expected replies, sorted, space-separated"
expect() {
    local line=$1 want=$2
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local fn=_zyltool
    [[ ${COMP_WORDS[0]} == zylupdate ]] && fn=_zylupdate
    "$fn"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line': got '$got', want '$want'"
        status=1
    fi
}

# expect_split "command line" "expected replies, sorted, space-separated"
expect_split() {
    local line=$1 want=$2
    mapfile -t COMP_WORDS < <(grep -oE '[=:]+|[^[:space:]=:]+' <<<"$line")
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    local fn=_zyltool
    [[ ${COMP_WORDS[0]} == zylupdate ]] && fn=_zylupdate
    "$fn"
    unset COMP_LINE COMP_POINT
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
    if [[ $got != "$want" ]]; then
        echo "FAIL: split '$line': got '$got', want '$want'"
        status=1
    fi
}

expect "zyltool fe" "fetch"
expect "zyltool help up" "update updatev"
expect "zyltool fetch --fo" "--format"
expect "zyltool fetch db.zyl " "AVERAGE MAX"
expect "zyltool fetch db.zyl AVERAGE --format " "csv json text"
expect "zyltool info db.zyl --format " "json text"
expect "zyltool update db.zyl -t " "hum temp"
expect "zyltool update db.zyl -t temp:h" "temp:hum"
expect "zylupdate db.zyl --template t" "temp"
expect "zyltool tune db.zyl --heartbeat t" "temp:"
expect "zyltool graph out.png DEF:x=db.zyl:" "DEF:x=db.zyl:hum: DEF:x=db.zyl:temp:"
expect "zyltool graph out.png DEF:x=db.zyl:temp:M" "DEF:x=db.zyl:temp:MAX"
expect "zyltool graph out.png --imgformat S" "SVG"
expect "zyltool create new.zyl RRA:HW" "RRA:HWPREDICT:"
expect "zyltool last d" "db.zyl"
expect_split "zyltool graph out.png DEF:x=db.zyl:" "hum: temp:"
expect_split "zyltool graph out.png DEF:x=db.zyl:te" "temp:"
expect_split "zyltool graph out.png DEF:x=d" "db.zyl:"
expect_split "zyltool graph out.png DEF:x=db.zyl:temp:A" "AVERAGE"
expect_split "zyltool tune db.zyl --heartbeat=h" "hum:"
expect_split "zyltool tune db.zyl --heartbeat hum:" ""
expect_split "zyltool update db.zyl -t temp:h" "hum"
expect_split "zylupdate db.zyl --template=h" "hum"
expect_split "zyltool create new.zyl DS:a:G" "GAUGE:"
[[ $status == 0 ]] && echo "completion: every case completes as expected"
exit $status
