#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a tiny consumer
# against it twice: with CMake's find_package and with pkg-config.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake-build/consumer"
libdir=$(find "$work/prefix" -name varnolt.pc -printf '%h\n' | head -n1)
PKG_CONFIG_PATH="$libdir" cc -o "$work/consumer-pc" "$src/consumer.c" $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs varnolt)
LD_LIBRARY_PATH="$(dirname "$libdir")" "$work/consumer-pc"
echo "installed package works with CMake and pkg-config"
