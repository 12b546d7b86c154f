#!/usr/bin/env bash
# Runs the same resamp call from a program that defines its own sinc,
# kaiser and openfile and from one that does not, each in its own
# directory, and compares the two output images byte for byte.
set -euo pipefail
own=$1
plain=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/own" "$work/plain"
(cd "$work/plain" && "$plain" >/dev/null 2>&1) || { echo "the program without own definitions failed" >&2; exit 1; }
status=0
(cd "$work/own" && "$own" >/dev/null) || status=$?
if ! cmp -s "$work/own/out.slc" "$work/plain/out.slc"; then
  echo "resamp wrote a different image in a program with its own sinc, kaiser and openfile" >&2
  exit 1
fi
[[ $status -eq 0 ]] || exit "$status"
# The reference itself must be a real image, not zeros.
if [[ -z $(tr -d '\000' <"$work/plain/out.slc") ]]; then
  echo "resamp wrote an all-zero image" >&2
  exit 1
fi
echo "resamp gives the same image whatever names the program defines"
