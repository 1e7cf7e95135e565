#!/bin/sh
# Checks that Markdown files render as written: every line that opens or
# closes a code block is a fence alone (three backquotes and at most a
# language), since one with text after it cannot close a block and turns
# the rest of the file into code; and cmark renders as many headings as the
# file has outside code blocks.
# usage: markdown_check.sh FILE...
set -u
status=0
for file in "$@"; do
  # (mawk, Debian's awk, knows no {m,n}.)
  bad=$(awk '/^ *```/ && !/^ *```[A-Za-z0-9_+-]*[ \t]*$/ { print FILENAME ":" NR ": " $0 }' "$file")
  if [ -n "$bad" ]; then
    echo "$bad: a fence with text after it"
    status=1
  fi
  written=$(awk '/^ *```/ { code = !code; next } !code && /^#+ / { n++ } END { print n + 0 }' "$file")
  rendered=$(cmark "$file" | grep -c '<h[1-6]')
  if [ "$written" -ne "$rendered" ]; then
    echo "$file: $written headings written, $rendered rendered by cmark"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "$*: renders as written"
exit "$status"
