#!/bin/sh
# Pages per second of zylcgi as a whole process behind lighttpd: a template
# with one GRAPH of a week and two PRINTs, beside a static page of the same
# server, both loaded with ab at concurrency 8 for 10 seconds; prints both
# rates and their ratio.  Tells whether the graph tag drew or failed (a build
# without graphs only times the rest of the page).
#   bench/zylcgi_server.sh [build-dir]   (default build/release)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
seconds=${ZYL_BENCH_SECONDS:-10}
for tool in lighttpd ab; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "zylcgi_server: $tool is missing (packages lighttpd, apache2-utils)" >&2; exit 1; }
done
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
work=$(mktemp -d /tmp/zylcgi-bench.XXXXXX)
pid=""
cleanup() {
    [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir "$work/www"

# A week of 5-minute readings.
now=$(date +%s)
last=$((now / 300 * 300))
start=$((last - 2100 * 300))
"$build/src/zyltool" create "$work/www/db.zyl" --start "$start" --step 300 \
    DS:x:GAUGE:600:U:U RRA:AVERAGE:0.5:1:2100
awk -v s="$start" 'BEGIN { for (i = 1; i <= 2100; i++) printf "%d:%d\n", s + 300 * i, i % 50 }' |
    xargs -n 500 "$build/src/zyltool" update "$work/www/db.zyl"

cat >"$work/www/page.zcgi" <<PAGE
#!$build/src/cgi/zylcgi
<html><body>
<ZYL::GRAPH week.png --start end-1w --end $last --width 400 --height 100
  DEF:x=db.zyl:x:AVERAGE LINE1:x#00a000 VDEF:hi=x,MAXIMUM PRINT:hi:%.0lf
  VDEF:lo=x,MINIMUM PRINT:lo:%.0lf>
<p>max <ZYL::PRINT 0>, min <ZYL::PRINT 1></p>
</body></html>
PAGE
chmod +x "$work/www/page.zcgi"
printf '<html><body><p>static</p></body></html>\n' >"$work/www/static.html"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_alias", "mod_cgi")
server.errorlog = "$work/error.log"
server.max-connections = 64
alias.url = ("/zyl/" => "$work/www/")
cgi.assign = (".zcgi" => "")
mimetype.assign = (".png" => "image/png", ".html" => "text/html")
CONF
"$lighttpd" -D -f "$work/lighttpd.conf" </dev/null >"$work/lighttpd.out" 2>&1 &
pid=$!
tries=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "zylcgi_server: lighttpd did not start" >&2; cat "$work/error.log" >&2; exit 1; }
    sleep 0.05
done

page=$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/zyl/page.zcgi').read().decode())")
if printf '%s' "$page" | grep -q '<IMG'; then
    echo "graph: drawn ($(printf '%s' "$page" | grep -o '<IMG[^>]*>'))"
else
    echo "graph: not drawn: $(printf '%s' "$page" | grep -o '\[ERROR[^]]*\]' | head -1)"
fi

rate() {
    ab -q -c 8 -t "$seconds" -n 10000000 "$1" 2>&1 | awk '
        /^Requests per second/ { r = $4 } /^Failed requests/ { f = $3 } /^Non-2xx/ { n = $3 }
        END { if (f + n > 0) printf "%s (%d failed)", r, f + n; else print r }'
}
cgi=$(rate "http://127.0.0.1:$port/zyl/page.zcgi")
static=$(rate "http://127.0.0.1:$port/zyl/static.html")
echo "zylcgi page:  $cgi pages/s"
echo "static page:  $static pages/s"
awk -v c="${cgi%% *}" -v s="${static%% *}" 'BEGIN { printf "ratio:        %.4f (zylcgi / static)\n", c / s }'
