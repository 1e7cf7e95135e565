#!/bin/sh
# Runs the unittest tests of a directory with the given Python, those of
# the files that match PATTERN (default test_*.py): only the test methods
# whose names hold $STRIDECIPHER_TEST_K, where it is set
# (tools/repeat_tests.sh -k sets it), and then at least one must match.
#
# Usage: run_unittests.sh PYTHON DIRECTORY [PATTERN]
set -eu
python=$1
directory=$2
pattern=${3:-test_*.py}
if [ -z "${STRIDECIPHER_TEST_K:-}" ]; then
  exec "$python" -m unittest discover -s "$directory" -p "$pattern"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$python" -m unittest discover -s "$directory" -p "$pattern" \
  -k "$STRIDECIPHER_TEST_K" 2>"$log" || status=$?
cat "$log" >&2
if grep -q '^Ran 0 tests' "$log"; then
  echo "run_unittests.sh: no test of $pattern matches '$STRIDECIPHER_TEST_K'" >&2
  exit 1
fi
exit "$status"
