#!/usr/bin/env bash
# Installs the build into a scratch prefix outside the system paths, builds
# a tiny consumer against it twice (with CMake's find_package and with
# pkg-config), and starts the installed host from there with no
# LD_LIBRARY_PATH: it must find the installed library by its own RUNPATH.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# The library's directory: lib, or a multiarch one such as lib/x86_64-linux-gnu.
libdir=$(find "$prefix" -name libvarnolt.so.0 -printf '%h\n' | head -n1)
pcdir=$(find "$prefix" -name varnolt.pc -printf '%h\n' | head -n1)
cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"
PKG_CONFIG_PATH="$pcdir" cc -o "$work/consumer-pc" "$src/consumer.c" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs varnolt)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
echo "installed package works with CMake and pkg-config"

host=$prefix/bin/varnolt
if [[ -x "$host" ]]; then
  status=0
  env -u LD_LIBRARY_PATH "$host" --help >/dev/null || status=$?
  if [[ $status -ne 0 ]]; then
    echo "the installed host $host exits $status from its prefix (RUNPATH: $(readelf -d "$host" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'))" >&2
    exit 1
  fi
  loaded=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$host" | sed -n 's/^[[:space:]]*libvarnolt\.so\.0 => \([^ ]*\) .*/\1/p')
  if [[ -z "$loaded" || "$(dirname "$(realpath "$loaded")")" != "$(realpath "$libdir")" ]]; then
    echo "the installed host loads '${loaded:-nothing}', not the library of its prefix in $libdir" >&2
    exit 1
  fi
  echo "installed host starts from its prefix with the library in ${libdir#"$prefix"/}"
fi
