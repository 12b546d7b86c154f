#!/usr/bin/env bash
# Checks the dynamic symbols of a built libvarnolt.so:
# - the functions include/varnolt.h declares are exactly the names of
#   tools/exported-symbols.txt (the list the library is linked with);
# - the names it exports are exactly those of the list (lists the names
#   added or lost);
# - no dynamic relocation refers to one of them, so that every call inside
#   the library goes to its own routine and a program's function of the
#   same name cannot take its place.
# Usage: tools/check-exports.sh LIBRARY [LIST [HEADER]]
set -euo pipefail
lib=$1
list=${2:-$(dirname "$0")/exported-symbols.txt}
header=${3:-$(dirname "$0")/../include/varnolt.h}
export LC_ALL=C

expected=$(grep -v -e '^#' -e '^$' "$list")
if [[ "$expected" != "$(sort -u <<<"$expected")" ]]; then
  echo "check-exports: $list is not sorted (LC_ALL=C sort -u)" >&2
  exit 1
fi
# Every declaration of the header that starts with VARNOLT_API (after an
# optional VARNOLT_NORETURN), comments left out.
declared=$(perl -0777 -ne 's{/\*.*?\*/}{}gs; while (/^\s*(?:VARNOLT_NORETURN\s+)?VARNOLT_API\b[^;{(]*?(\w+)\s*\(/gm) { print "$1\n" }' "$header" | sort -u)
undeclared=$(comm -13 <(echo "$declared") <(echo "$expected"))
unlisted=$(comm -23 <(echo "$declared") <(echo "$expected"))
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
added=$(comm -13 <(echo "$expected") <(echo "$exported"))
lost=$(comm -23 <(echo "$expected") <(echo "$exported"))
# Relocations name their symbol in the fifth column (NAME or NAME@VERSION).
relocated=$(readelf -rW "$lib" | awk 'NF >= 5 && $1 ~ /^[0-9a-f]+$/ {print $5}' | sed 's/@.*//' | sort -u)
interposable=$(comm -12 <(echo "$exported") <(echo "$relocated"))

status=0
if [[ -n "$unlisted" ]]; then
  echo "check-exports: declared in $header but not in $list:" >&2
  sed 's/^/  /' <<<"$unlisted" >&2
  status=1
fi
if [[ -n "$undeclared" ]]; then
  echo "check-exports: in $list but not declared in $header:" >&2
  sed 's/^/  /' <<<"$undeclared" >&2
  status=1
fi
if [[ -n "$added" ]]; then
  echo "check-exports: exported by $lib but not in $list:" >&2
  sed 's/^/  /' <<<"$added" >&2
  status=1
fi
if [[ -n "$lost" ]]; then
  echo "check-exports: in $list but not exported by $lib:" >&2
  sed 's/^/  /' <<<"$lost" >&2
  status=1
fi
if [[ -n "$interposable" ]]; then
  echo "check-exports: calls inside $lib that a program's own definition would replace:" >&2
  sed 's/^/  /' <<<"$interposable" >&2
  status=1
fi
[[ $status -eq 0 ]] && echo "check-exports: $(wc -l <<<"$exported") names exported, as listed, all bound inside the library"
exit $status
