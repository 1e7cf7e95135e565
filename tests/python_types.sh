#!/bin/sh
# mypy --strict (python/mypy.ini) on the Python package, and on each
# ```python example of README.md and doc/*.md as a module of its own, as
# code of a user's that imports the package.
#
# Usage: python_types.sh PYTHON SOURCE_DIR
set -eu
python=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for page in "$source"/README.md "$source"/doc/*.md; do
  name=$(basename "$page" .md | tr -c 'A-Za-z0-9\n' _)
  awk -v out="$work/${name}_" '
    /^```python$/ { n++; inside = 1; next }
    /^```/ { inside = 0; next }
    inside { print > (out n ".py") }' "$page"
done
cd "$work"
MYPYPATH="$source/python" "$python" -m mypy --config-file "$source/python/mypy.ini" \
  --cache-dir "$work/.mypy_cache" "$source/python/stridecipher" ./*.py
# And a name the package does not have is refused, as a user's typo.
mkdir "$work/misspelt"
printf 'from stridecipher import cluster\ncluster.encipher_file([], "out", 3)\n' \
  >"$work/misspelt/misspelt.py"
if MYPYPATH="$source/python" "$python" -m mypy --config-file "$source/python/mypy.ini" \
  --cache-dir "$work/.mypy_cache" "$work/misspelt/misspelt.py" >"$work/misspelt/said"; then
  echo "python_types.sh: mypy took stridecipher.cluster.encipher_file, which is not there" >&2
  exit 1
fi
grep -q 'has no attribute "encipher_file"' "$work/misspelt/said" ||
  { cat "$work/misspelt/said" >&2; exit 1; }
