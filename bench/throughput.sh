#!/bin/bash
# Measures the records mode over whole runs: stridecipher -a, and -a -x, on
# one thread (-j 1) and on the default jobs (one per CPU), beside tr -d ' '
# (which only deletes the spaces) and cat, on the same input, output to
# /dev/null; then the speed-up of the default jobs over one. Each figure is the median wall time of RUNS
# runs, the commands taken in turn (A B C A B C ...), so that a machine's
# drift touches them alike.
#
# Usage: bench/throughput.sh [input...]
#   With no input, it writes two of its own: long.txt, 10,000 records of a
#   10,000-byte line (100 MB), and short.txt, 2,000,000 records of a 5- to
#   80-byte line (92 MB); both with a stride on a line before each line.
# Environment:
#   RUNS=9            runs of each command
#   BUILD=build/release   where the Release program is built
#   COMPARE=command   one more command to time on each input, for a ratio
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-9}
build=${BUILD:-build/release}
program=$build/stridecipher

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# -eq 0 ]; then
  # A pool of lines of a to h, one byte in five a space, drawn the same way
  # on every machine; records take the pool's lines in turn.
  awk -v seed=5 '
    function next_rand() { seed = (seed * 1103515245 + 12345) % 2147483648; return seed }
    function line(n,   s, i) {
      s = ""
      for (i = 0; i < n; i++) s = s substr("abcdefgh  ", next_rand() % 10 + 1, 1)
      return s
    }
    BEGIN {
      split("3 7 100 4000 2147483647", strides, " ")
      for (i = 0; i < 50; i++) longs[i] = line(10000)
      for (i = 0; i < 10000; i++)
        printf "%s\n%s\n", strides[next_rand() % 5 + 1], longs[i % 50] > "'"$work"'/long.txt"
      for (i = 0; i < 1000; i++) shorts[i] = line(5 + next_rand() % 76)
      for (i = 0; i < 2000000; i++)
        printf "%d\n%s\n", 1 + next_rand() % 9, shorts[i % 1000] > "'"$work"'/short.txt"
    }'
  set -- "$work/long.txt" "$work/short.txt"
fi

commands=("$program -a -j 1" "$program -a" "$program -a -x -j 1" "$program -a -x"
  "tr -d ' '" cat)
[ -n "${COMPARE:-}" ] && commands+=("$COMPARE")

# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for input in "$@"; do
  bytes=$(wc -c <"$input")
  # Each record's echo ends in the only newline of its raw output.
  records=$("$program" -a <"$input" | tr -cd '\n' | wc -c)
  printf '\n%s: %d bytes, %d records, median of %d runs\n' "$input" "$bytes" "$records" "$runs"
  printf '%-44s %10s %10s %14s\n' "command" "seconds" "MB/s" "records/s"
  for ((c = 0; c < ${#commands[@]}; c++)); do : >"$work/times.$c"; done
  for ((run = 0; run < runs; run++)); do
    for ((c = 0; c < ${#commands[@]}; c++)); do
      start=$(date +%s%N)
      eval "${commands[c]}" <"$input" >/dev/null
      end=$(date +%s%N)
      echo $((end - start)) >>"$work/times.$c"
    done
  done
  for ((c = 0; c < ${#commands[@]}; c++)); do
    ns[c]=$(median <"$work/times.$c")
    awk -v name="${commands[c]}" -v ns="${ns[c]}" -v bytes="$bytes" -v records="$records" 'BEGIN {
      printf "%-44s %10.3f %10.0f %14.0f\n", name, ns / 1e9, bytes / ns * 1e3, records / ns * 1e9 }'
  done
  awk -v raw="$((ns[0] * 1000 / ns[1]))" -v hex="$((ns[2] * 1000 / ns[3]))" -v jobs="$(nproc)" 'BEGIN {
    printf "speed-up of %d jobs over -j 1: %.2f (-a), %.2f (-a -x)\n", jobs, raw / 1000, hex / 1000 }'
done
