#!/usr/bin/env bash
# Checks that every C and C++ file of the tree follows .clang-format, with
# the formatter the style is pinned to (Debian 12's clang-format 14: other
# versions lay out some constructs differently). Lists the files that
# differ; fix them with clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-clang-format}
version=$("$cf" --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9]*\)\..*/\1/p')
if [[ "$version" != 14 ]]; then
  echo "check-format: $cf is version '${version:-none}', the style is pinned to clang-format 14" >&2
  exit 1
fi
bad=()
while IFS= read -r f; do
  "$cf" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if [[ ${#bad[@]} -gt 0 ]]; then
  echo "check-format: these files do not follow .clang-format (clang-format -i FILE):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: every C and C++ file follows .clang-format"
