#!/bin/bash
# The completions of bash, zsh and fish, as each shell asks them: the
# options, the modes of --color after an = (bash splits the word there),
# nothing after an option that takes a number, and files; and
# stridecipher-cluster's, directories after --out, files after
# --files-from, nothing after its other options' values. bash's is called
# as bash calls it, without and with bash-completion's helpers, and then
# typed at a real bash in tmux; fish's is asked with complete -C; zsh's is
# typed at a real zsh in tmux. A shell or tmux that is missing is skipped,
# and said so.
# usage: completion_test.sh COMPLETIONS_DIR
set -u
dir=$(cd "$1" && pwd)
failures=0
checks=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
sockets=()
cleanup() {
  for socket in "${sockets[@]}"; do tmux -L "$socket" kill-server 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# stridecipher's rows are typed in a folder of two files; stridecipher-
# cluster's in one of its own, where a directory tells apart what is
# offered after --out.
mkdir "$work/plain" "$work/cluster" "$work/cluster/logs"
touch "$work/plain/records.txt" "$work/plain/more.txt" "$work/cluster/list.txt"
cd "$work/plain" || exit 1

# Each row: the line typed, then what completing it offers, sorted, joined
# by spaces.
# An option that takes a number is written each way getopt_long takes it:
# short, long, long with =, and abbreviated; after each, nothing is
# offered, no file.
rows=(
  '--co|--color --color='
  '--a|--all'
  '--color=|always auto never'
  '--color=a|always auto'
  '--color=n|never'
  '--col=|always auto never'
  '--colour=|always auto never'
  '--colour=a|always auto'
  '--color |more.txt records.txt'
  '-s |'
  '--stride |'
  '--stride=|'
  '--str |'
  '--str=|'
  '-j |'
  '--jobs |'
  '--jobs=|'
  '--jo |'
  '--jo=|'
  '-aj |'
  '-xs |'
  '-aj3 |more.txt records.txt'
  '-- --str |more.txt records.txt'
  '-- -|'
  '-a r|records.txt'
  '--all r|records.txt'
  '|more.txt records.txt'
)
# stridecipher-cluster's, in its folder: each option that takes a value in
# each form the command takes it.
cluster_rows=(
  '--out |logs'
  '--out=|logs'
  '--o |logs'
  '--ou=l|logs'
  '--files-from |list.txt logs'
  '--files-from=|list.txt logs'
  '--fi |list.txt logs'
  '--scheduler |'
  '--sc=|'
  '--workers |'
  '--workers=|'
  '--wo |'
  '--blocksize |'
  '--bl=|'
  '-s |'
  '--stride |'
  '--stride=|'
  '--st |'
  '-xs |'
  '-s3 |list.txt logs'
  '--scheduler tcp://|'
  '--sc=tcp://h:8|'
  '-0s |'
  '--h|--help --hex'
  '--v|--version'
  '--r|--resume'
  '-- --out |list.txt logs'
  '--blocksize 1M l|list.txt logs'
  '|list.txt logs'
)

# bash, as bash calls the function: the words split at blanks, and at the
# = and : that COMP_WORDBREAKS holds, each a word of its own.
bash_offers() {
  local line="${command:-stridecipher} $1"
  local spaced=${line//=/ = }
  spaced=${spaced//:/ : }
  read -ra COMP_WORDS <<<"$spaced"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "${function:-_stridecipher}" 2>/dev/null
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
}

for helpers in without with; do
  (
    failures=0
    if [ "$helpers" = with ]; then
      [ -r /usr/share/bash-completion/bash_completion ] || {
        echo "skipped: bash with bash-completion's helpers (not installed)"
        exit 0
      }
      # shellcheck source=/dev/null
      source /usr/share/bash-completion/bash_completion
    fi
    # shellcheck source=/dev/null
    source "$dir/stridecipher.bash"
    # shellcheck source=/dev/null
    source "$dir/stridecipher-cluster.bash"
    for row in "${rows[@]}"; do
      typed=${row%%|*}
      expected=${row#*|}
      actual=$(bash_offers "$typed" | sort | tr '\n' ' ')
      [ "${actual% }" = "$expected" ] ||
        { echo "FAIL: bash, $helpers bash-completion, '$typed': expected '$expected', got '${actual% }'"; failures=$((failures + 1)); }
    done
    cd ../cluster || exit 1
    for row in "${cluster_rows[@]}"; do
      typed=${row%%|*}
      expected=${row#*|}
      actual=$(command=stridecipher-cluster function=_stridecipher_cluster \
        bash_offers "$typed" | sort | tr '\n' ' ')
      [ "${actual% }" = "$expected" ] ||
        { echo "FAIL: bash, $helpers bash-completion, 'stridecipher-cluster $typed': expected '$expected', got '${actual% }'"; failures=$((failures + 1)); }
    done
    exit "$failures"
  )
  failures=$((failures + $?))
  checks=$((checks + ${#rows[@]} + ${#cluster_rows[@]}))
done

# Waits until the screen matches pattern (a regular expression); returns
# whether it did, the screen left in $screen. The minute is only a guard
# against a hang: a loaded machine can take seconds to start a shell.
screen=
shows() {
  local socket=$1 pattern=$2
  for _ in $(seq 600); do
    screen=$(tmux -L "$socket" capture-pane -p)
    [[ $screen =~ $pattern ]] && return 0
    sleep 0.1
  done
  return 1
}

# Clears the screen, waits until it shows the prompt alone, so that the
# last row's screen cannot answer for this one, then types
# "stridecipher KEYS", Tab twice and AFTER, and waits until the screen
# matches pattern.
typed_at() {
  local socket=$1 keys=$2 pattern=$3 after=${4:-}
  tmux -L "$socket" send-keys C-u 'clear' Enter
  shows "$socket" '^>$' || return 1
  tmux -L "$socket" send-keys "${command:-stridecipher} $keys" Tab Tab ${after:+"$after"}
  shows "$socket" "$pattern"
}

# Starts the shell in tmux, run as given, with stridecipher and
# stridecipher-cluster functions that do nothing; waits until it prompts.
start_shell() {
  local socket=$1 shell=$2 setup=$3
  sockets+=("$socket")
  tmux -L "$socket" new-session -d -x 120 -y 30 "$shell" || return 1
  sleep 0.5
  tmux -L "$socket" send-keys "$setup; stridecipher() { :; }; stridecipher-cluster() { :; }; PS1='> '; clear" Enter
  for _ in $(seq 300); do
    sleep 0.2
    # The screen's lines come without their trailing blanks.
    [[ $(tmux -L "$socket" capture-pane -p) == '>'* ]] && return 0
  done
  return 1
}

# What the screen shows: the modes listed, or the mode written out.
screen_rows=(
  '--color=|always +auto +never'
  '--color=a|always +auto'
  '--color=n|--color=never'
)
# And for a number, nothing: the line as typed, and no file named.
screen_numbers=('--stride=' '-j ' '-s ' '--jobs ' '--jo ' '--jo=' '--str ')

terminal_test() {
  local shell=$1 socket=$2 setup=$3
  if ! command -v "$shell" >/dev/null || ! command -v tmux >/dev/null; then
    echo "skipped: $shell typed in tmux (no $shell or no tmux)"
    return
  fi
  start_shell "$socket" "$shell" "$setup" || { fail "$shell did not start in tmux"; return; }
  # A shell's first failing row ends its rows: each failed wait takes its
  # whole minute, and the rest would outlast the test's time.
  for row in "${screen_rows[@]}"; do
    typed=${row%%|*}
    pattern=${row#*|}
    checks=$((checks + 1))
    typed_at "$socket" "$typed" "$pattern" || {
      fail "$shell in tmux, '$typed<TAB><TAB>' (its later rows not tried): the screen showed:"$'\n'"$screen"
      return
    }
  done
  # A key typed after the Tabs shows that the shell has done with them:
  # whatever they list is on the screen by then.
  for typed in "${screen_numbers[@]}"; do
    checks=$((checks + 1))
    typed_at "$socket" "$typed" "stridecipher ${typed}X" X &&
      [[ $screen != *records.txt* && $screen != *more.txt* ]] || {
      fail "$shell in tmux, '$typed<TAB><TAB>' (its later rows not tried): the screen showed:"$'\n'"$screen"
      return
    }
  done
  # stridecipher-cluster's: the one directory written out after --out, and
  # nothing after --workers.
  checks=$((checks + 2))
  command=stridecipher-cluster typed_at "$socket" "--out ../cluster/" \
    'stridecipher-cluster --out \.\./cluster/logs/' &&
    command=stridecipher-cluster typed_at "$socket" "--workers " \
      "stridecipher-cluster --workers X" X &&
    [[ $screen != *records.txt* && $screen != *more.txt* ]] ||
    fail "$shell in tmux, stridecipher-cluster: the screen showed:"$'\n'"$screen"
}

terminal_test bash "completion_bash_$$" \
  "source /usr/share/bash-completion/bash_completion; source '$dir/stridecipher.bash'; source '$dir/stridecipher-cluster.bash'"
terminal_test zsh "completion_zsh_$$" \
  "fpath=('$dir' \$fpath); autoload -U compinit; compinit -u -D"

if command -v fish >/dev/null; then
  for row in "${rows[@]}"; do
    typed=${row%%|*}
    expected=${row#*|}
    checks=$((checks + 1))
    actual=$(fish --no-config -c "source '$dir/stridecipher.fish'; complete -C 'stridecipher $typed'" |
      cut -f 1 | sort | tr '\n' ' ')
    # fish gives --color=always whole; the rows name the mode alone.
    [[ $typed == *=* ]] && actual=${actual//${typed%%=*}=/}
    [ "${actual% }" = "$expected" ] ||
      fail "fish, '$typed': expected '$expected', got '${actual% }'"
  done
  for row in "${cluster_rows[@]}"; do
    typed=${row%%|*}
    expected=${row#*|}
    checks=$((checks + 1))
    actual=$(cd ../cluster && fish --no-config -c "source '$dir/stridecipher-cluster.fish'; complete -C 'stridecipher-cluster $typed'" |
      cut -f 1 | sed 's|/$||' | sort | tr '\n' ' ')
    [[ $typed == *=* ]] && actual=${actual//${typed%%=*}=/}
    [ "${actual% }" = "$expected" ] ||
      fail "fish, 'stridecipher-cluster $typed': expected '$expected', got '${actual% }'"
  done
else
  echo "skipped: fish (not installed)"
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
