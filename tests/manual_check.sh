#!/bin/sh
# Checks that each manual page renders as written: mandoc's lint finds
# nothing, and each option's tag renders as the page means it, a bracket
# closed where it opens.
# usage: manual_check.sh DOC_DIR
set -u
doc=$1
status=0
for page in "$doc"/stridecipher.1 "$doc"/stridecipher-cluster.1; do
  mandoc -Tlint -Wwarning "$page" || status=1
done
# A tag a line, as the page shows it, for each page.
expect() {
  page=$1
  shift
  rendered=$(mandoc -Tascii "$doc/$page" | col -b)
  for tag in "$@"; do
    printf '%s\n' "$rendered" | grep -qxF "     $tag" ||
      { echo "$page: no line '$tag' as rendered"; status=1; }
  done
}
expect stridecipher.1 "-a, --all" "-j jobs, --jobs=jobs" "-s stride, --stride=stride" \
  "-x, --hex" "-t, --trace" "--color[=when], --colour[=when]" "-h, --help" "--version"
expect stridecipher-cluster.1 "--out dir" "--scheduler address" "--workers n" \
  "--blocksize size" "--files-from list" "-0, --null" "-s stride, --stride stride" \
  "-x, --hex" "--resume" "-h, --help" "--version"
exit $status
