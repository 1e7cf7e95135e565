#!/bin/bash
# Times the ways to encipher files of lines at -s 3 beside each other,
# outputs to files, medians of RUNS runs: one stridecipher per file, GNU
# parallel, cluster/dask_encipher.py with --workers 2, and with --scheduler
# on a scheduler and 2 worker processes already running. For the Dask
# runs it also prints the client's peak resident memory and, with
# --scheduler, the bytes the client read from its sockets (strace).
#
# Usage: bench/dask_bench.sh INPUT...   (e.g. long.txt short.txt from
#        ../shared/bench/make_inputs.py)
# Environment: RUNS=3, PROGRAM=build/release/stridecipher
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
program=$(realpath "${PROGRAM:-build/release/stridecipher}")
python=/usr/bin/python3
inputs=()
for input in "$@"; do inputs+=("$(realpath "$input")"); done
work=$(mktemp -d)
cleanup() {
  [ -n "${cluster_pids:-}" ] && kill $cluster_pids 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Prints the median of RUNS timings of the command, in seconds.
median() {
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f\n", b - a }'
  done | sort -n | sed -n "$(((runs + 1) / 2))p"
}

one_process() {
  for input in "${inputs[@]}"; do
    "$program" -as 3 <"$input" >"$work/out/$(basename "$input")"
  done
}
gnu_parallel() {
  for input in "${inputs[@]}"; do
    parallel --will-cite --pipe --block 16M -k "$program" -as 3 \
      <"$input" >"$work/out/$(basename "$input")"
  done
}
dask() {
  "$python" cluster/dask_encipher.py --out "$work/out" --program "$program" \
    -s 3 "$@" "${inputs[@]}"
}

"$python" -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 \
  --no-dashboard --scheduler-file "$work/scheduler.json" >/dev/null 2>&1 &
cluster_pids=$!
for _ in 1 2; do
  "$python" -m distributed.cli.dask_worker --scheduler-file \
    "$work/scheduler.json" --nthreads 1 --no-nanny --no-dashboard \
    --host 127.0.0.1 >/dev/null 2>&1 &
  cluster_pids="$cluster_pids $!"
done
for _ in $(seq 100); do [ -s "$work/scheduler.json" ] && break; sleep 0.1; done
address=$("$python" -c "import json, sys; print(json.load(open(sys.argv[1]))['address'])" \
  "$work/scheduler.json")
sleep 3  # the workers join

one=$(median one_process)
par=$(median gnu_parallel)
local=$(median dask --workers 2)
running=$(median dask --scheduler "$address")
out_bytes=$(cat "${inputs[@]}" | "$program" -as 3 | wc -c)
/usr/bin/time -f %M -o "$work/rss_local" "$python" cluster/dask_encipher.py \
  --out "$work/out" --program "$program" -s 3 --workers 2 "${inputs[@]}"
strace -f -y -e trace=read,recvfrom,recvmsg,readv -o "$work/strace" \
  /usr/bin/time -f %M -o "$work/rss_running" "$python" cluster/dask_encipher.py \
  --out "$work/out" --program "$program" -s 3 --scheduler "$address" "${inputs[@]}"
socket_bytes=$(grep -E '^[0-9]+ +(read|recvfrom|recvmsg|readv)\([0-9]+<(TCP|TCPv6|UNIX|socket)' \
  "$work/strace" | sed -nE 's/.*= ([0-9]+)$/\1/p' | awk '{ s += $1 } END { print s + 0 }')

printf '%s, at -s 3, medians of %s runs, outputs to files\n' "$*" "$runs"
printf '%-46s %8s %10s\n' command seconds against
printf '%-46s %8s\n' "stridecipher -as 3, one process per file" "$one"
printf '%-46s %8s\n' "parallel --pipe --block 16M -k stridecipher" "$par"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-46s %8s %9sx  (of parallel)\n' "dask_encipher.py --workers 2" "$local" \
  "$(ratio "$local" "$par")"
printf '%-46s %8s %9sx  (of one process)\n' "dask_encipher.py --scheduler (2 workers)" \
  "$running" "$(ratio "$running" "$one")"
printf 'client peak RSS: %s KB with --workers 2, %s KB with --scheduler\n' \
  "$(cat "$work/rss_local")" "$(cat "$work/rss_running")"
printf 'client socket reads with --scheduler: %s bytes, %s%% of the %s output bytes\n' \
  "$socket_bytes" "$(awk -v a="$socket_bytes" -v b="$out_bytes" 'BEGIN { printf "%.4f", 100 * a / b }')" \
  "$out_bytes"
