#!/bin/bash
# The bash completion: sourced as bash-completion sources it, it completes
# the options, the modes of --color and files.
# usage: completion_test.sh COMPLETION_FILE
set -u
# shellcheck source=/dev/null
source "$1"

# Prints what completing the words gives, the last word the one completed.
complete_words() {
  COMP_WORDS=(stridecipher "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _stridecipher
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
}

failures=0
expect() {
  local expected=$1
  shift
  local actual
  actual=$(complete_words "$@" | sort | tr '\n' ' ')
  if [ "$actual" != "$expected" ]; then
    echo "completing '$*': expected '$expected', got '$actual'"
    failures=$((failures + 1))
  fi
}

cd "$(mktemp -d)" || exit 1
touch records.txt more.txt
expect '--color --color= ' --co
expect '--all ' --a
expect '--color=always --color=auto ' --color=a
expect '--color=never ' --color=n
expect 'more.txt records.txt ' ''
expect 'records.txt ' -a r
expect '' -s ''
expect '-x ' -x
rm -f records.txt more.txt
echo "$((8 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
