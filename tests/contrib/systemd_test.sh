#!/usr/bin/env bash
# The service and socket units pass systemd-analyze verify without a
# single complaint about them, and keep their sandbox.  verify also loads
# the units they name (sockets.target, the machine's own units) and warns
# about those: only lines naming our units count.
# Usage: systemd_test.sh SERVICE_FILE SOCKET_FILE
set -u
service=${1:?service} socket=${2:?socket}
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# verify wants the program of ExecStart to exist; the configured one may
# not be installed yet, so a copy points at /bin/true.
sed 's|^ExecStart=[^ ]*|ExecStart=/bin/true|' "$service" >"$work/zylcached.service"
cp "$socket" "$work/zylcached.socket"
out=$(systemd-analyze verify --man=no "$work/zylcached.service" "$work/zylcached.socket" 2>&1)
rc=$?
ours=$(grep -F -e zylcached.service -e zylcached.socket <<<"$out")
status=0
if [ -n "$ours" ]; then
    echo "FAIL: systemd-analyze verify ($rc): $ours"
    status=1
elif [ "$rc" -ne 0 ] || [ -n "$out" ]; then
    echo "note: systemd-analyze verify ($rc) complained about other units only: $out"
fi
for line in "User=zylcached" "ProtectSystem=strict" "ReadWritePaths=/var/lib/zyl" "NoNewPrivileges=yes" \
    "PrivateTmp=yes" "StateDirectory=zyl zyl/journal"; do
    grep -qx "$line" "$service" || { echo "FAIL: $service lacks $line"; status=1; }
done
grep -q '^ExecStart=.*/zylcached -g .*-j /var/lib/zyl/journal -b /var/lib/zyl -B$' "$service" ||
    { echo "FAIL: ExecStart"; status=1; }
[ "$status" -eq 0 ] && echo "systemd: the units verify cleanly"
exit "$status"
