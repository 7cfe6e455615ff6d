#!/usr/bin/env bash
# Checks that the shared libraries export exactly the C API of include/:
# every function a public header declares with ZYL_API, and nothing else of
# ours (a name exported but declared only in a private header is a back
# door no user can rely on).  The C++ runtime's own template instances,
# which a sanitizer build leaves exported, are not ours and are skipped;
# anything of namespace zyl is.
# Usage: symbols_test.sh INCLUDE_DIR LIBRARY...  (CC and NM name the tools)
set -euo pipefail
include=${1:?usage: symbols_test.sh INCLUDE_DIR LIBRARY...}
shift
[ $# -gt 0 ] || { echo "symbols_test.sh: no library given" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Declared: the name before the first parenthesis of each ZYL_API
# declaration, comments and preprocessor lines removed.
for h in "$include"/*.h; do
  "${CC:-cc}" -x c -fpreprocessed -dD -E -P "$h" 2>/dev/null || { echo "cannot read $h" >&2; exit 2; }
done | grep -v '^[[:space:]]*#' | tr '\n' ' ' | grep -oE 'ZYL_API[^;{(]*\(' |
  sed -E 's/[[:space:]]*\($//; s/.*[^A-Za-z0-9_]//' | sort -u >"$work/declared"
if [ ! -s "$work/declared" ]; then
  echo "no ZYL_API declaration found in $include" >&2
  exit 2
fi

status=0
for lib in "$@"; do
  name=$(basename "$lib")
  "${NM:-nm}" -D --defined-only "$lib" >"$work/dynsym" || { echo "nm failed on $lib" >&2; exit 2; }
  # C names: all but the mangled ones and the linker's own markers.
  awk '$3 !~ /^_Z/ && $3 !~ /^(_init|_fini|__bss_start|_edata|_end)$/ {print $3}' \
    "$work/dynsym" | sed 's/@.*//' | sort -u >"$work/exported"
  # C++ names of ours.
  "${NM:-nm}" -D --defined-only -C "$lib" | cut -d' ' -f3- | grep -E '(^|[^A-Za-z0-9_:])zyl::' \
    >"$work/cxx" || true
  extra=$(comm -23 "$work/exported" "$work/declared")
  missing=$(comm -13 "$work/exported" "$work/declared")
  if [ -n "$extra" ]; then
    echo "$name exports names no public header declares:"
    sed 's/^/  /' <<<"$extra"
    status=1
  fi
  if [ -s "$work/cxx" ]; then
    echo "$name exports C++ names of the library:"
    sed 's/^/  /' "$work/cxx"
    status=1
  fi
  if [ -n "$missing" ]; then
    echo "$name does not export names a public header declares:"
    sed 's/^/  /' <<<"$missing"
    status=1
  fi
  [ "$status" -ne 0 ] || echo "$name: $(wc -l <"$work/exported") names, all declared in $include"
done
exit "$status"
