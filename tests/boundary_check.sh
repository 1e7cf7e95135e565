#!/bin/sh
# The library's build sees lib/ and include/ only, so a library file cannot
# include a command header: with the library's include flags, each header
# of cli/ fails to compile where a library header compiles. And no library
# file reaches out of lib/ by a relative path.
#
# Usage: boundary_check.sh SOURCE_DIR COMPILER LIBRARY_INCLUDE_FLAGS...
set -eu
source_dir=$1
compiler=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Whether a file of the library's that includes the header $1 compiles with
# the flags that follow.
compiles() {
  printf '#include "%s"\n' "$1" >"$work/probe.cc"
  shift
  "$compiler" -std=c++17 -fsyntax-only "$@" "$work/probe.cc" 2>/dev/null
}

compiles records.h "$@" || {
  echo "boundary_check: a library header does not compile with the library's flags" >&2
  exit 1
}
status=0
for header in "$source_dir"/cli/*.h; do
  name=$(basename "$header")
  if compiles "$name" "$@"; then
    echo "boundary_check: the library's build sees the command header $name" >&2
    status=1
  fi
done
if grep -n -E '#include *[<"][^">]*\.\.' -r "$source_dir/lib" >&2; then
  echo "boundary_check: a library file includes by a path out of lib/" >&2
  status=1
fi
exit $status
