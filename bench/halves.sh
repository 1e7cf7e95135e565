#!/bin/bash
# Holds -j 2 to what two processes give: for each input, times side by side,
# in rounds (A B C A B C ...), `-a -j 1` on the whole file, `-a -j 2` on the
# whole file, and two `-a -j 1` processes at once, each on one half of it
# (cut where a record begins, past the middle); standard input is redirected
# from the file, the output goes to /dev/null. Prints each one's median and
# least wall time in seconds, and the ratio (-j1/-j2) / (-j1/two processes),
# that is the two processes' median over -j 2's: 1 where the second thread
# gives what a second process gives.
#
# Usage: bench/halves.sh [RUNS [INPUTS [PROGRAM]]]
#   RUNS     rounds, 11 by default
#   INPUTS   the directory of short.txt and long.txt, build/inputs by default
#            (bench/make_inputs.py writes them there where they are missing)
#   PROGRAM  build/release/stridecipher by default
# Environment: CPUS, a list for taskset -c (e.g. 5,12), runs every command
# on those processors alone.
set -euo pipefail
runs=${1:-11}
inputs=${2:-build/inputs}
program=${3:-build/release/stridecipher}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

# Writes FILE's halves to $work/1 and $work/2: the cut is just after the
# first newline past the middle that follows neither a digit nor a sign,
# where a record or the white space before one begins (doc/records.md).
halve() {
  /usr/bin/python3 - "$1" "$work" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
at = len(data) // 2
while True:
    at = data.index(b"\n", at)
    if data[at - 1:at] not in b"0123456789+-":
        break
    at += 1
open(sys.argv[2] + "/1", "wb").write(data[:at + 1])
open(sys.argv[2] + "/2", "wb").write(data[at + 1:])
EOF
}

# Runs command NAME once and appends its wall time in nanoseconds to
# $work/times.NAME.
timed() {
  local name=$1 start
  shift
  start=$(date +%s%N)
  "$@"
  echo $(($(date +%s%N) - start)) >>"$work/times.$name"
}

whole() { "${pin[@]}" "$program" -a -j "$1" <"$input" >/dev/null; }
two() {
  "${pin[@]}" "$program" -a -j 1 <"$work/1" >/dev/null &
  "${pin[@]}" "$program" -a -j 1 <"$work/2" >/dev/null
  wait
}

# The median and the least of $work/times.NAME, in seconds.
stats() {
  sort -n "$work/times.$1" | awk '{ v[NR] = $1 }
    END { printf "%.4f %.4f\n", v[int((NR + 1) / 2)] / 1e9, v[1] / 1e9 }'
}

for name in short.txt long.txt; do
  input=$inputs/$name
  [ -s "$input" ] || /usr/bin/python3 bench/make_inputs.py "$inputs" "$name"
  halve "$input"
  rm -f "$work"/times.*
  for ((run = 0; run < runs; run++)); do
    timed j1 whole 1
    timed j2 whole 2
    timed two two
  done
  read -r j1 j1_least < <(stats j1)
  read -r j2 j2_least < <(stats j2)
  read -r two two_least < <(stats two)
  printf '%s, medians and least of %d rounds, seconds:\n' "$name" "$runs"
  printf '  %-40s %8s %8s\n' "-a -j 1, whole" "$j1" "$j1_least"
  printf '  %-40s %8s %8s\n' "-a -j 2, whole" "$j2" "$j2_least"
  printf '  %-40s %8s %8s\n' "two -a -j 1 at once, a half each" "$two" "$two_least"
  awk -v j1="$j1" -v j2="$j2" -v two="$two" 'BEGIN {
    printf "  -j1/-j2 %.2f, -j1/two processes %.2f: ratio %.3f\n",
      j1 / j2, j1 / two, (j1 / j2) / (j1 / two) }'
done
