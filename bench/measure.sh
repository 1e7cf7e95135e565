#!/bin/sh
# Measures whole runs of stridecipher: the callgrind instruction total (the
# same on every run for the same binary and input) and the peak resident
# memory, on four inputs, beside a trivial static program as the floor.
#
# Usage: bench/measure.sh [build-dir]    (default: build/release)
# Needs valgrind and GNU time (/usr/bin/time).
set -eu
cd "$(dirname "$0")/.."
program="${1:-build/release}/stridecipher"
[ -x "$program" ] || { echo "measure.sh: no $program; build it first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 10000 bytes: the letters a to h, every fifth byte a space.
line=$(awk 'BEGIN { for (i = 0; i < 10000; i++) printf "%s", (i % 5 == 4) ? " " : substr("abcdefgh", i % 8 + 1, 1) }')
printf '3\nHELLO WORLD\n' >"$work/hello"
for stride in 3 4000 2147483647; do
  printf '%s\n%s\n' "$stride" "$line" >"$work/line-$stride"
done
printf 'int main() { return 0; }\n' | ${CXX:-c++} -O2 -static -x c++ - -o "$work/floor"

# C start-up scans the environment, so runs get an empty one: the figures
# then do not depend on the caller's variables.
instructions() {
  env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$2" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
peak_kb() {
  env -i /usr/bin/time -f %M "$1" <"$2" 2>&1 >/dev/null | tail -n 1
}

floor=$(instructions "$work/floor" /dev/null)
printf '%-40s %14s %12s %10s\n' "run" "instructions" "above floor" "peak KB"
printf '%-40s %14s %12s %10s\n' "floor: static int main() { return 0; }" \
  "$floor" 0 "$(peak_kb "$work/floor" /dev/null)"
for input in hello line-3 line-4000 line-2147483647; do
  case $input in
    hello) label='3\nHELLO WORLD\n' ;;
    *) label="stride ${input#line-}, 10000-byte line" ;;
  esac
  count=$(instructions "$program" "$work/$input")
  printf '%-40s %14s %12s %10s\n' "$label" "$count" "$((count - floor))" \
    "$(peak_kb "$program" "$work/$input")"
done
