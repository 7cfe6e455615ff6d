#!/usr/bin/env bash
# Every manual page renders with man -l and groff reports no warning.
# Usage: man_test.sh MAN_DIR
set -u
dir=${1:?man dir}
command -v man >/dev/null || { echo "man is not installed"; exit 77; }
status=0
count=0
for page in "$dir"/*.[0-9]; do
    # A link page (the daemon's texts name section 1, its page is in 8).
    if head -1 "$page" | grep -q '^\.so '; then
        target=$dir/$(basename "$(head -1 "$page" | cut -d' ' -f2)")
        [ -f "$target" ] || { echo "FAIL: $page links to a missing page"; status=1; }
        continue
    fi
    count=$((count + 1))
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l)
    if [ -n "$out" ] || [ "$rendered" -lt 10 ]; then
        echo "FAIL: $page ($rendered lines): $out"
        status=1
    fi
done
[ "$count" -ge 5 ] || { echo "FAIL: only $count pages in $dir"; status=1; }
[ "$status" -eq 0 ] && echo "man: $count pages render without warnings"
exit "$status"
