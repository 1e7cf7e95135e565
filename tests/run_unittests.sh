#!/bin/sh
# Runs the unittest tests of a directory with the given Python, those of
# the files that match PATTERN (default test_*.py): only the test methods
# whose names hold $STRIDECIPHER_TEST_K, where it is set
# (tools/repeat_tests.sh -k sets it).
#
# Usage: run_unittests.sh PYTHON DIRECTORY [PATTERN]
set -eu
python=$1
directory=$2
pattern=${3:-test_*.py}
if [ -n "${STRIDECIPHER_TEST_K:-}" ]; then
  exec "$python" -m unittest discover -s "$directory" -p "$pattern" \
    -k "$STRIDECIPHER_TEST_K"
fi
exec "$python" -m unittest discover -s "$directory" -p "$pattern"
