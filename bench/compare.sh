#!/bin/bash
# Times commands side by side on one input: each run of each command, in
# turn (A B C A B C ...), so that a machine's drift touches them alike;
# prints each command's median and least wall time in seconds, its output to
# /dev/null.
#
# Usage: bench/compare.sh RUNS INPUT COMMAND...
#   e.g. bench/compare.sh 11 short.txt "stridecipher -a -j 1" \
#          "STRIDECIPHER_KERNELS=avx2 stridecipher -a -j 1" build/bench-tools/yardstick
set -euo pipefail
runs=$1
input=$2
shift 2
commands=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((run = 0; run < runs; run++)); do
  for ((c = 0; c < ${#commands[@]}; c++)); do
    start=$(date +%s%N)
    eval "${commands[c]}" <"$input" >/dev/null
    echo $(($(date +%s%N) - start)) >>"$work/$c"
  done
done
printf '%8s %8s  %s\n' median least command
for ((c = 0; c < ${#commands[@]}; c++)); do
  sort -n "$work/$c" | awk -v name="${commands[c]}" '{ v[NR] = $1 }
    END { printf "%8.4f %8.4f  %s\n", v[int((NR + 1) / 2)] / 1e9, v[1] / 1e9, name }'
done
