#!/bin/bash
# Times the ways to encipher files of lines at -s 3 beside each other,
# outputs to files, medians of RUNS runs taken in turn: one stridecipher
# per file, GNU parallel, python3 -m stridecipher.cluster with --workers 2,
# and with --scheduler on a scheduler and 2 single-thread worker processes
# already running. Each runs on the inputs (1x) and on the inputs each
# concatenated 4 times (4x), which gives the cluster's cost per byte
# against one process's, and its start-up. It also prints the client's
# peak resident memory and, with --scheduler, the bytes the client read
# from its sockets (strace).
#
# Usage: bench/dask_bench.sh INPUT...   (e.g. long.txt short.txt from
#        bench/make_inputs.py)
# Environment: RUNS=3, BUILD=build/release (the program, and the Python
#   package in python/, which the workers import)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
build=$(realpath "${BUILD:-build/release}")
program=$build/stridecipher
python=/usr/bin/python3
# As an installed package runs: compiled once, not at every start.
unset PYTHONDONTWRITEBYTECODE
export PYTHONPATH=$build/python${PYTHONPATH:+:$PYTHONPATH}
work=$(mktemp -d)
cleanup() {
  [ -n "${cluster_pids:-}" ] && kill $cluster_pids 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/1x" "$work/4x"
for input in "$@"; do
  name=$(basename "$input")
  cp "$input" "$work/1x/$name"
  cat "$input" "$input" "$input" "$input" >"$work/4x/$name"
done

dask scheduler --host 127.0.0.1 --port 0 --no-dashboard \
  --scheduler-file "$work/scheduler.json" >/dev/null 2>&1 &
cluster_pids=$!
for _ in 1 2; do
  dask worker --scheduler-file "$work/scheduler.json" --nthreads 1 \
    --no-nanny --no-dashboard --host 127.0.0.1 >/dev/null 2>&1 &
  cluster_pids="$cluster_pids $!"
done
# The scheduler creates its file before it writes it: wait for the address.
address=
for _ in $(seq 100); do
  address=$("$python" -c "import json, sys; print(json.load(open(sys.argv[1]))['address'])" \
    "$work/scheduler.json" 2>/dev/null) && break
  sleep 0.1
done
[ -n "$address" ] || { echo "dask_bench.sh: the scheduler wrote no address" >&2; exit 1; }
"$python" -c "from distributed import Client; Client(\"$address\").wait_for_workers(2, timeout=60)"

one_process() {
  for input in "$1"/*; do
    "$program" -as 3 <"$input" >"$work/out/$(basename "$input")"
  done
}
gnu_parallel() {
  for input in "$1"/*; do
    parallel --will-cite --pipe --block 16M -k "$program" -as 3 \
      <"$input" >"$work/out/$(basename "$input")"
  done
}
dask_local() {
  "$python" -m stridecipher.cluster --out "$work/out" -s 3 --workers 2 "$1"/*
}
dask_running() {
  "$python" -m stridecipher.cluster --out "$work/out" -s 3 \
    --scheduler "$address" "$1"/*
}
commands=(one_process gnu_parallel dask_local dask_running)

# Runs every command on every size RUNS times, in turn; then prints the
# median seconds of each as "command size seconds".
for _ in $(seq "$runs"); do
  for size in 1x 4x; do
    for command in "${commands[@]}"; do
      rm -rf "$work/out"
      mkdir "$work/out"
      start=$(date +%s%N)
      "$command" "$work/$size" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
      echo "$command $size $(($(date +%s%N) - start))" >>"$work/times"
    done
  done
done
median() {
  awk -v c="$1" -v s="$2" '$1 == c && $2 == s { print $3 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1e9 }'
}
for command in "${commands[@]}"; do
  for size in 1x 4x; do
    declare "t_${command}_$size=$(median "$command" "$size")"
  done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf 'Measured on %s on %s, %s processors (%s)\n' "$(date +%Y-%m-%d)" \
  "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
  "$(grep -q -w avx512_vbmi2 /proc/cpuinfo && echo 'AVX-512 VBMI2' ||
    { grep -q -w avx2 /proc/cpuinfo && echo 'AVX2, no AVX-512 VBMI2'; } || echo 'no AVX2')"
printf '%s at -s 3, medians of %s runs, outputs to files\n' "$*" "$runs"
printf '%-44s %8s %8s\n' command 1x 4x
printf '%-44s %8s %8s\n' "stridecipher -as 3, one process per file" "$t_one_process_1x" "$t_one_process_4x"
printf '%-44s %8s %8s\n' "parallel --pipe --block 16M -k stridecipher" "$t_gnu_parallel_1x" "$t_gnu_parallel_4x"
printf '%-44s %8s %8s\n' "stridecipher.cluster --workers 2" "$t_dask_local_1x" "$t_dask_local_4x"
printf '%-44s %8s %8s\n' "stridecipher.cluster --scheduler (2 workers)" "$t_dask_running_1x" "$t_dask_running_4x"
per_byte=$(awk -v c1="$t_dask_running_1x" -v c4="$t_dask_running_4x" -v o1="$t_one_process_1x" \
  -v o4="$t_one_process_4x" 'BEGIN { printf "%.2f", (c4 - c1) / (o4 - o1) }')
startup=$(awk -v c1="$t_dask_running_1x" -v o1="$t_one_process_1x" 'BEGIN { printf "%.2f", c1 - 1.2 * o1 }')
printf 'cluster per byte, (cluster(4x) - cluster(1x)) / (one(4x) - one(1x)): %s\n' "$per_byte"
printf 'cluster start-up, cluster(1x) - 1.2 x one(1x): %s s\n' "$startup"
printf -- '--workers 2 against GNU parallel: %sx (1x), %sx (4x)\n' \
  "$(ratio "$t_dask_local_1x" "$t_gnu_parallel_1x")" "$(ratio "$t_dask_local_4x" "$t_gnu_parallel_4x")"

rm -rf "$work/out"
out_bytes=$(cat "$work"/1x/* | "$program" -as 3 | wc -c)
/usr/bin/time -f %M -o "$work/rss_local" "$python" -m stridecipher.cluster \
  --out "$work/out" -s 3 --workers 2 "$work"/1x/*
strace -f -y -e trace=read,recvfrom,recvmsg,readv -o "$work/strace" \
  /usr/bin/time -f %M -o "$work/rss_running" "$python" -m stridecipher.cluster \
  --out "$work/out" -s 3 --scheduler "$address" "$work"/1x/*
socket_bytes=$(grep -E '^[0-9]+ +(read|recvfrom|recvmsg|readv)\([0-9]+<(TCP|TCPv6|UNIX|socket)' \
  "$work/strace" | sed -nE 's/.*= ([0-9]+)$/\1/p' | awk '{ s += $1 } END { print s + 0 }')
# What syncing each output before its rename, and the directory after,
# costs: the time in fsync, of a run's whole time.
rm -rf "$work/out"
start=$(date +%s%N)
strace -f -qq -T -e trace=fsync -o "$work/fsync" "$python" -m stridecipher.cluster \
  --out "$work/out" -s 3 --workers 2 "$work"/1x/*
whole=$(($(date +%s%N) - start))
awk -v whole="$whole" -F'<' '/fsync/ { n++; s += $NF } END {
  printf "fsync: %d calls, %.3f s of a %.3f s run (--workers 2, 1x, under strace)\n", n, s, whole / 1e9 }' \
  "$work/fsync"
printf 'client peak RSS: %s KB with --workers 2, %s KB with --scheduler\n' \
  "$(cat "$work/rss_local")" "$(cat "$work/rss_running")"
printf 'client socket reads with --scheduler: %s bytes, %s%% of the %s output bytes\n' \
  "$socket_bytes" "$(awk -v a="$socket_bytes" -v b="$out_bytes" 'BEGIN { printf "%.4f", 100 * a / b }')" \
  "$out_bytes"
