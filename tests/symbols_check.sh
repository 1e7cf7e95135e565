#!/bin/sh
# Lists the global symbols that each library given defines and fails on any
# that is not ours: a C name of the API (stridecipher_*), or a C++ name
# within the namespace stridecipher or the API's types. Unoptimized and
# sanitized builds also leave weak instantiations of the standard library's
# templates and typeinfo of function types; those are the toolchain's, the
# same wherever they are made, and are let through.
#
# Usage: symbols_check.sh LIBRARY...
set -eu
status=0
for library in "$@"; do
  strangers=$(nm -g --defined-only -P "$library" |
    awk 'NF >= 2 && length($2) == 1 { print $2, $1 }' |
    grep -v -E '^[A-Za-z] (stridecipher_|_Z(T[VIS]|GV|Z)?N[rVKRO]*(12stridecipher|[0-9]+stridecipher_))' |
    grep -v -E '^[WVwv] _Z(N[rVKRO]*St|St|T[IS]F)' || true)
  if [ -n "$strangers" ]; then
    echo "symbols_check: $library defines names that are not the library's:" >&2
    echo "$strangers" | while read -r type name; do
      printf '  %s %s  %s\n' "$type" "$name" "$(echo "$name" | c++filt)" >&2
    done
    status=1
  fi
done
exit $status
