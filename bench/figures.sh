#!/bin/bash
# Prints the figures of doc/performance.md as Markdown tables, each under a
# line that says when and on what machine they were measured: so a table
# is refreshed by running this and pasting its output, never by hand.
#
#   records   stridecipher -a on long.txt, short.txt and varied.txt, on one
#             thread and on every core, with each kernel set this processor
#             runs, beside bench/yardstick.c (the straightforward program)
#             and cat; medians of RUNS runs taken in turn
#   runs      whole runs of one record: instructions (callgrind) and peak
#             memory, beside a static program that does nothing
#   python    the Python package against the command (bench/python_bench.py)
#
# Usage: bench/figures.sh [records|runs|python]...   (default: all)
# Environment: RUNS=11, INPUTS=build/inputs (made by bench/make_inputs.py
#   where missing). Builds the release program and the yardstick. Run it on
#   a machine that does nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-11}
inputs=${INPUTS:-build/inputs}
program=build/release/stridecipher

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
mkdir -p build/bench-tools
cc -O2 -o build/bench-tools/yardstick bench/yardstick.c
yardstick=build/bench-tools/yardstick
for name in long.txt short.txt varied.txt; do
  [ -s "$inputs/$name" ] || /usr/bin/python3 bench/make_inputs.py "$inputs" "$name"
done

# The machine, as a table's caption gives it.
machine() {
  local cpu flags
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  if grep -q -w avx512_vbmi2 /proc/cpuinfo; then
    flags="AVX-512 VBMI2"
  elif grep -q -w avx2 /proc/cpuinfo; then
    flags="AVX2, no AVX-512 VBMI2"
  else
    flags="no AVX2"
  fi
  printf '%s, %s processors, %s; Linux %s' "$cpu" "$(nproc)" "$flags" "$(uname -r)"
}
caption() {
  printf '\nMeasured on %s on %s; %s.\n\n' "$(date +%Y-%m-%d)" "$(machine)" "$1"
}

records() {
  local commands input
  commands=("$program -a -j 1" "$program -a")
  # Where the fastest set is AVX-512's, AVX2's too, as a machine without
  # AVX-512 runs.
  if STRIDECIPHER_KERNELS=avx512vbmi2 "$program" -a </dev/null 2>/dev/null; then
    commands+=("STRIDECIPHER_KERNELS=avx2 $program -a -j 1"
      "STRIDECIPHER_KERNELS=avx2 $program -a")
  fi
  commands+=("$yardstick" cat)
  caption "records to /dev/null, medians of $runs runs, the commands taken in turn; the kernels are the fastest set but where a row names one"
  printf '| input | command | seconds | against the yardstick |\n| --- | --- | ---: | ---: |\n'
  for input in long.txt short.txt varied.txt; do
    cmp -s <("$yardstick" <"$inputs/$input") <("$program" -a <"$inputs/$input") ||
      { echo "figures.sh: the yardstick and the program differ on $input" >&2; exit 1; }
    bench/compare.sh "$runs" "$inputs/$input" "${commands[@]}" >build/bench-tools/times
    local yard
    yard=$(awk -v y="$yardstick" '$3 == y { print $1 }' build/bench-tools/times)
    tail -n +2 build/bench-tools/times | while read -r median _ command; do
      label=${command//$program/stridecipher}
      label=${label//$yardstick/yardstick}
      awk -v i="$input" -v l="$label" -v m="$median" -v y="$yard" \
        'BEGIN { printf "| %s | `%s` | %.3f | %.2fx |\n", i, l, m, m / y }'
    done
  done
}

runs_of_one() {
  caption "callgrind's instruction count, the same on every run, and peak resident memory; an empty environment"
  bench/measure.sh build/release | awk 'NR == 1 { next }
    { n = split($0, f, /  +/); printf "| %s | %s | %s | %s |\n", f[1], f[2], f[3], f[4] }' |
    sed '1i | run | instructions | above the floor | peak KB |\n| --- | ---: | ---: | ---: |'
}

python() {
  caption "Debian's Python 3; medians of $runs runs"
  /usr/bin/python3 bench/python_bench.py build/release "$inputs" "$runs"
}

[ $# -gt 0 ] || set -- records runs python
for what in "$@"; do
  case $what in
    records) records ;;
    runs) runs_of_one ;;
    python) python ;;
    *) echo "figures.sh: no figures named $what" >&2; exit 2 ;;
  esac
done
