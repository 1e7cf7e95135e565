#!/bin/sh
# The shared library exports the functions that the header declares, each
# of them, and nothing else.
#
# Usage: exports_check.sh HEADER LIBRARY
set -eu
declared=$(grep -oE '\bstridecipher_[a-z_]+\(' "$1" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$2" | awk '{ print $3 }' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "exports_check: $2 exports what $1 does not declare, or the reverse:" >&2
  printf '%s\n' "$declared" >"${TMPDIR:-/tmp}/declared.$$"
  printf '%s\n' "$exported" | diff "${TMPDIR:-/tmp}/declared.$$" - >&2 || true
  rm -f "${TMPDIR:-/tmp}/declared.$$"
  exit 1
fi
