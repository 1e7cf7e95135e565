#!/bin/sh
# Runs the named tests again and again, idle or with every processor kept
# busy, and stops at the first failure: a test that fails one run in twenty
# shows itself here before it lands. A regular expression that names no
# test is an error, not twenty passes of nothing.
#
# usage: tools/repeat_tests.sh [-n N] [-l] [-d BUILD_DIR] [-e EXCLUDE] [-k PATTERN] REGEX
#
#   REGEX       the ctest tests to run, as ctest -R takes it ('.' for all)
#   -n N        runs of each, in a row (default 20)
#   -e EXCLUDE  leave out the tests that match it (ctest -E)
#   -l          loaded: one busy loop per processor for the length of the runs
#   -d DIR      the build directory (default build/test)
#   -k PATTERN  within each Python test that runs, only the test methods
#               whose names hold PATTERN (unittest -k); one must match
#
# Example: tools/repeat_tests.sh -n 20 -l -k interrupted 'Python.Cluster$'
set -eu
caller=$PWD
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."
runs=20
loaded=false
build=build/test
pattern=
exclude=
usage() { sed -n 's/^# \{0,1\}//; 7,15p' "$self"; }
case ${1:-} in -h | --help) usage; exit 0 ;; esac
while getopts n:ld:e:k: option; do
  case $option in
    n) case $OPTARG in '' | 0* | *[!0-9]*)
         echo "repeat_tests.sh: -n takes a number of runs, not '$OPTARG'" >&2
         exit 2 ;;
       esac
       runs=$OPTARG ;;
    l) loaded=true ;;
    d) case $OPTARG in /*) build=$OPTARG ;; *) build=$caller/$OPTARG ;; esac ;;
    e) exclude=$OPTARG ;;
    k) pattern=$OPTARG ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { usage >&2; exit 2; }
[ -d "$build" ] || { echo "repeat_tests.sh: no $build; build it first" >&2; exit 1; }

busy=
junit=$(mktemp)
clean_up() {
  # shellcheck disable=SC2086  # one word per process
  [ -z "$busy" ] || kill $busy 2>/dev/null || true
  rm -f "$junit"
}
# ^C reaches ctest and its tests too; a signal to this script alone is
# seen once ctest has ended. Either way, no verdict of "passed".
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if $loaded; then
  for _ in $(seq "$(nproc)"); do
    # Each loop also ends with this script, however it ends.
    sh -c 'while kill -0 "$1" 2>/dev/null; do :; done' busy $$ &
    busy="$busy $!"
  done
  echo "repeat_tests.sh: $(nproc) busy loops running"
fi

export STRIDECIPHER_TEST_K="$pattern"
what="$runs runs of '$1'${exclude:+ but '$exclude'}${pattern:+ (-k $pattern)}$($loaded && echo ', loaded' || true)"
start=$(date +%s)
status=0
ctest --test-dir "$build" --output-on-failure --timeout 900 -R "$1" \
  ${exclude:+-E "$exclude"} --no-tests=error --stop-on-failure \
  --repeat until-fail:"$runs" --output-junit "$junit" || status=$?
if [ "$status" -ne 0 ]; then
  echo "repeat_tests.sh: $what: FAILED after $(($(date +%s) - start)) s, as ctest says above" >&2
  exit "$status"
fi
# ctest counts a test that skipped itself (a kernel set this processor
# lacks) as passed, after one run.
tests=$(sed -n 's/^[[:space:]]*tests="\([0-9]*\)".*/\1/p' "$junit")
skipped=$(sed -n 's/^[[:space:]]*skipped="\([0-9]*\)".*/\1/p' "$junit")
but=
if [ "${skipped:-0}" -gt 0 ]; then
  if [ "$skipped" = "$tests" ]; then
    echo "repeat_tests.sh: $what: every test skipped itself, as ctest says above; nothing was repeated" >&2
    exit 1
  fi
  but=" but the $skipped skipped above"
fi
echo "repeat_tests.sh: $what: passed$but, in $(($(date +%s) - start)) s"
