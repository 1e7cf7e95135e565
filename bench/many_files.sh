#!/bin/bash
# Times python3 -m stridecipher.cluster --workers 2 at -s 3 on many small
# files against the same bytes as one file, medians of RUNS runs taken in
# turn, outputs to files: 2,000 files of about 4 KB (a directory operand),
# 20,000 of them, the 2,000 files' bytes as one file, and one file of
# 10 KB; and a shell loop of one stridecipher -as 3 per file over the
# 2,000; and reruns with --resume over the 20,000 files' outputs, all up
# to date, and half of them (every other one removed), each after an
# untimed first run. It prints the ratio of 2,000 files to their bytes as
# one file, the cost of a file, (t(20,000) - t(2,000)) / 18,000, and each
# rerun against the first run of the 20,000 (where the build has
# --resume). The reruns' first runs come seconds after the inputs are
# written, as they must: a run gives a record only to an input that has
# not changed for two seconds.
#
# Usage: bench/many_files.sh
# Environment: RUNS=5, BUILD=build/release (the program, and the Python
#   package in python/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
build=$(realpath "${BUILD:-build/release}")
program=$build/stridecipher
python=/usr/bin/python3
# As an installed package runs: compiled once, not at every start.
unset PYTHONDONTWRITEBYTECODE
export PYTHONPATH=$build/python${PYTHONPATH:+:$PYTHONPATH}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 20,000 files of lines of 5 to 80 bytes, about 4 KB each, the same bytes
# on every machine; the first 2,000 of them in a directory of their own.
"$python" - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rnd = random.Random(42)
os.makedirs(f"{work}/f20000")
os.makedirs(f"{work}/f2000")
os.makedirs(f"{work}/one")
with open(f"{work}/one/all.txt", "wb") as whole:
    for i in range(20000):
        lines = []
        size = 0
        while size < 4000:
            line = bytes(rnd.choice(b"abcdefgh  ")
                         for _ in range(rnd.randint(5, 80))) + b"\n"
            lines.append(line)
            size += len(line)
        data = b"".join(lines)
        with open(f"{work}/f20000/{i:05d}.txt", "wb") as f:
            f.write(data)
        if i < 2000:
            with open(f"{work}/f2000/{i:05d}.txt", "wb") as f:
                f.write(data)
            whole.write(data)
with open(f"{work}/small.txt", "wb") as f:
    f.write(b"HELLO WORLD\n" * 850)
PY

cluster() {
  "$python" -m stridecipher.cluster --out "$work/out" --workers 2 -s 3 "$@"
}
files_2000() { cluster "$work/f2000"; }
files_20000() { cluster "$work/f20000"; }
one_file() { cluster "$work/one/all.txt"; }
small_file() { cluster "$work/small.txt"; }
shell_loop() {
  for input in "$work"/f2000/*; do
    "$program" -as 3 <"$input" >"$work/out/$(basename "$input")"
  done
}
resume_all() { cluster --resume "$work/f20000"; }
resume_half() { cluster --resume "$work/f20000"; }
# What a command's run starts from, untimed: for a rerun, the first run's
# outputs, all of them or every other one.
prepare() {
  case $1 in
    resume_all) cluster "$work/f20000" 2>/dev/null ;;
    resume_half)
      cluster "$work/f20000" 2>/dev/null
      find "$work/out" -name '*[02468].txt' -delete ;;
  esac
}
commands=(files_2000 files_20000 one_file small_file shell_loop)
# An older build, to compare with, has no --resume: its rows are left out.
if "$python" -m stridecipher.cluster --help | grep -q -e --resume; then
  commands+=(resume_all resume_half)
fi
for _ in $(seq "$runs"); do
  for command in "${commands[@]}"; do
    rm -rf "$work/out"
    mkdir "$work/out"
    prepare "$command"
    start=$(date +%s%N)
    "$command" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    echo "$command $(($(date +%s%N) - start))" >>"$work/times"
  done
done
# Each output is the program's, byte for byte.
rm -rf "$work/out"
cluster "$work/f2000"
for input in "$work"/f2000/*; do
  "$program" -as 3 <"$input" | cmp -s - "$work/out/$(basename "$input")" ||
    { echo "many_files.sh: $input differs from the program's" >&2; exit 1; }
done
median() {
  awk -v c="$1" '$1 == c { print $2 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1e9 }'
}
range() {
  awk -v c="$1" '$1 == c { print $2 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f-%.3f", v[1] / 1e9, v[NR] / 1e9 }'
}
printf 'Measured on %s on %s, %s processors (%s)\n' "$(date +%Y-%m-%d)" \
  "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
  "$(grep -q -w avx512_vbmi2 /proc/cpuinfo && echo 'AVX-512 VBMI2' ||
    { grep -q -w avx2 /proc/cpuinfo && echo 'AVX2, no AVX-512 VBMI2'; } || echo 'no AVX2')"
printf 'stridecipher.cluster --workers 2 -s 3, medians of %s runs (and ranges), outputs to files\n' "$runs"
printf '%-44s %8s  %s\n' "2,000 files of 4 KB (7.9 MB), a directory" "$(median files_2000)" "$(range files_2000)"
printf '%-44s %8s  %s\n' "20,000 files of 4 KB (79 MB), a directory" "$(median files_20000)" "$(range files_20000)"
printf '%-44s %8s  %s\n' "the 2,000 files' bytes as one file" "$(median one_file)" "$(range one_file)"
printf '%-44s %8s  %s\n' "a file of 10 KB" "$(median small_file)" "$(range small_file)"
printf '%-44s %8s  %s\n' "a shell loop of stridecipher -as 3, 2,000" "$(median shell_loop)" "$(range shell_loop)"
awk -v a="$(median files_2000)" -v b="$(median one_file)" \
  'BEGIN { printf "2,000 files against their bytes as one file: %.2fx\n", a / b }'
awk -v a="$(median files_20000)" -v b="$(median files_2000)" \
  'BEGIN { printf "the cost of a file, 2,000 to 20,000 files: %.3f ms\n", (a - b) / 18000 * 1e3 }'
[[ " ${commands[*]} " == *" resume_all "* ]] || exit 0
printf '%-44s %8s  %s\n' "--resume, 20,000 outputs up to date" "$(median resume_all)" "$(range resume_all)"
printf '%-44s %8s  %s\n' "--resume, 10,000 of 20,000 up to date" "$(median resume_half)" "$(range resume_half)"
awk -v a="$(median resume_all)" -v b="$(median files_20000)" \
  'BEGIN { printf "--resume, all up to date, against the first run: %.2fx\n", a / b }'
awk -v a="$(median resume_half)" -v b="$(median files_20000)" \
  'BEGIN { printf "--resume, half up to date, against the first run: %.2fx\n", a / b }'
