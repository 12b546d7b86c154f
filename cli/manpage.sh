#!/usr/bin/env bash
# Writes the man page varnolt.1 from the host's own help: help2man makes it
# from `varnolt --help` and `--version`, and a SUBCOMMANDS section holds the
# help of every subcommand the host lists, so the page says what the
# program says.  Usage: manpage.sh HOST OUTPUT
set -euo pipefail
host=$1
out=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
# Text as roff: backslashes doubled, a leading dot or quote made literal.
roff() { sed -e 's/\\/\\\\/g' -e "s/^\([.']\)/\\\\\&\1/"; }
{
  echo "[SUBCOMMANDS]"
  "$host" --help | sed -n '/^Subcommands:/,$p' | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p' |
    while read -r sub; do
      echo ".SS $sub"
      echo ".nf"
      "$host" "$sub" --help | roff
      echo ".fi"
    done
} > "$include"
help2man --no-info --section=1 --source="varnolt" \
  --name="batch processors for single-look complex SAR images (burst-mode aware)" \
  --include="$include" --output="$out" "$host"
