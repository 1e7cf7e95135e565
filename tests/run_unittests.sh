#!/bin/sh
# Runs the unittest tests of a directory with the given Python: only the
# test methods whose names hold $STRIDECIPHER_TEST_K, where it is set
# (tools/repeat_tests.sh -k sets it).
#
# Usage: run_unittests.sh PYTHON DIRECTORY
set -eu
python=$1
directory=$2
if [ -n "${STRIDECIPHER_TEST_K:-}" ]; then
  exec "$python" -m unittest discover -s "$directory" -p 'test_*.py' \
    -k "$STRIDECIPHER_TEST_K"
fi
exec "$python" -m unittest discover -s "$directory" -p 'test_*.py'
