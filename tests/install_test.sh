#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C program against
# it through pkg-config, the way another project would use the library.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(dirname "$(find "$prefix" -name zyl.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc
# The build's sanitizer runtime must link too; the flags come from the build.
cc -o "$prefix/prog" "$src/tests/c_api_test.c" $(pkg-config --cflags --libs zyl) ${ZYL_TEST_LDFLAGS:-}
LD_LIBRARY_PATH="$(pkg-config --variable=libdir zyl)" "$prefix/prog"
echo "installed library usable"
