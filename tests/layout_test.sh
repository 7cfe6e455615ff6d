#!/usr/bin/env bash
# Checks the order of the source folders: a unit may include headers of its
# own folder and of the folders before it, never of one after it (the
# library never includes a program's header, the file core nothing above it).
# Usage: layout_test.sh SRC_DIR
set -u
src=${1:?usage: layout_test.sh SRC_DIR}
order=(core time rpn client files update readback graph daemon tool cgi)
rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "layout: folder src/$folder is not in the order (${order[*]})"
    status=1
    continue
  fi
  while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -n 's/.*#include "\([^/"]*\)\/[^"]*".*/\1/p' <<<"$line")
    [ -n "$inc" ] || continue
    other=$(rank "$inc")
    if [ "$other" -lt 0 ] || [ "$other" -gt "$own" ]; then
      echo "layout: ${file#"$src"/} includes from src/$inc, which comes after src/$folder"
      status=1
    fi
  done < <(grep -H '#include "' "$dir"*.cpp "$dir"*.h 2>/dev/null)
done
for f in "$src"/*.cpp "$src"/*.h; do
  [ -e "$f" ] && { echo "layout: ${f#"$src"/} stands outside the folders"; status=1; }
done
[ "$status" -eq 0 ] && echo "layout: every include goes to its own folder or an earlier one"
exit "$status"
