#!/bin/bash
# Times python3 -m stridecipher.cluster of two builds in turn, at -s 3,
# outputs to files: --scheduler on a scheduler and 2 single-thread worker
# processes of each build's own, and --workers 2, on the inputs (1x) and on
# each input concatenated 4 times (4x). Prints, for each build and way, the
# medians of 1x and 4x and of the per-byte cost, 4x less 1x, in
# milliseconds. Each round runs every build, way and size in turn, so that
# a machine's drift touches them alike.
#
# Usage: bench/cluster_compare.sh OLD_BUILD NEW_BUILD INPUT...
#   e.g. git worktree add /tmp/old 27add59 && (cd /tmp/old &&
#        cmake --preset release && cmake --build --preset release)
#        bench/cluster_compare.sh /tmp/old/build/release build/release \
#          long.txt short.txt
# Environment: ROUNDS=8
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
rounds=${ROUNDS:-8}
builds=("$(realpath "$1")" "$(realpath "$2")")
shift 2
python=/usr/bin/python3
# As an installed package runs: compiled once, not at every start.
unset PYTHONDONTWRITEBYTECODE
work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/1x" "$work/4x"
for input in "$@"; do
  name=$(basename "$input")
  cp "$input" "$work/1x/$name"
  cat "$input" "$input" "$input" "$input" >"$work/4x/$name"
done

addresses=()
for b in 0 1; do
  export PYTHONPATH=${builds[b]}/python
  dask scheduler --host 127.0.0.1 --port 0 --no-dashboard \
    --scheduler-file "$work/scheduler$b.json" >/dev/null 2>&1 &
  pids+=($!)
  for _ in 1 2; do
    dask worker --scheduler-file "$work/scheduler$b.json" --nthreads 1 \
      --no-nanny --no-dashboard --host 127.0.0.1 >/dev/null 2>&1 &
    pids+=($!)
  done
  # The scheduler creates its file before it writes it: wait for the address.
  address=
  for _ in $(seq 100); do
    address=$("$python" -c "import json, sys; print(json.load(open(sys.argv[1]))['address'])" \
      "$work/scheduler$b.json" 2>/dev/null) && break
    sleep 0.1
  done
  [ -n "$address" ] || { echo "cluster_compare.sh: a scheduler wrote no address" >&2; exit 1; }
  "$python" -c "from distributed import Client; Client(\"$address\").wait_for_workers(2, timeout=60)"
  addresses+=("$address")
done

for _ in $(seq "$rounds"); do
  for size in 1x 4x; do
    for b in 0 1; do
      for way in scheduler workers; do
        rm -rf "$work/out"
        if [ $way = scheduler ]; then where=(--scheduler "${addresses[b]}"); else where=(--workers 2); fi
        start=$(date +%s%N)
        PYTHONPATH=${builds[b]}/python "$python" -m stridecipher.cluster \
          --out "$work/out" "${where[@]}" -s 3 "$work/$size"/*
        echo "$b $way $size $((($(date +%s%N) - start) / 1000000))" >>"$work/times"
      done
    done
  done
done

printf 'Measured on %s on %s, %s processors (%s)\n' "$(date +%Y-%m-%d)" \
  "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
  "$(grep -q -w avx512_vbmi2 /proc/cpuinfo && echo 'AVX-512 VBMI2' ||
    { grep -q -w avx2 /proc/cpuinfo && echo 'AVX2, no AVX-512 VBMI2'; } || echo 'no AVX2')"
printf 'medians of %s rounds, milliseconds; per byte is 4x less 1x, round by round\n' "$rounds"
printf '%-10s %-5s %8s %8s %9s\n' way build 1x 4x "per byte"
for way in scheduler workers; do
  for b in 0 1; do
    awk -v b="$b" -v way="$way" -v name="$([ "$b" = 0 ] && echo old || echo new)" '
      function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
          t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
        }
        return a[int((n + 1) / 2)]
      }
      $1 == b && $2 == way && $3 == "1x" { one[++n1] = $4 }
      $1 == b && $2 == way && $3 == "4x" { four[++n4] = $4 }
      END {
        for (i = 1; i <= n1; i++) per[i] = four[i] - one[i]
        printf "%-10s %-5s %8d %8d %9d\n", way, name, median(one, n1), median(four, n4), median(per, n1)
      }' "$work/times"
  done
done
