#!/bin/bash
# After `cmake --install`, each shell completes stridecipher and
# stridecipher-cluster, and Python imports the package, as
# doc/install.md says: under a prefix of one's own with the lines its
# section gives (taken from the page, so the page cannot drift); under
# ~/.local with nothing but zsh's line; and under /usr/local and /usr
# (installed into a DESTDIR), each part in a folder the shell or Python
# searches as it is set up. A shell that is missing is skipped, and said
# so; each runs without the user's own configuration.
# usage: installed_completion_test.sh BUILD_DIR INSTALL_PAGE
set -u
build=$1
page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
checks=0
check() {  # check WHAT EXPECTED ACTUAL
  checks=$((checks + 1))
  [ "$2" = "$3" ] || { echo "FAIL: $1: expected '$2', got '$3'"; failures=$((failures + 1)); }
}

install_to() {  # install_to PREFIX [DESTDIR]
  DESTDIR=${2:-} cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install --prefix $1"; exit 1; }
}

# The page's lines for a prefix of one's own: each fenced block of the
# section, by its language, less the line that sets PREFIX.
section=$(sed -n "/^## A prefix of one's own/,/^## /p" "$page")
block() { awk -v lang="$1" '$0 == "```" lang { on = 1; next } /^```/ { on = 0 } on' <<<"$section" | grep -v '^PREFIX='; }
profile=$(block sh | grep -v '^fpath=')
zsh_line=$(block sh | grep '^fpath=')
fish_line=$(block fish)
[ -n "$profile" ] && [ -n "$zsh_line" ] && [ -n "$fish_line" ] ||
  { echo "FAIL: $page has no lines for bash, zsh and fish"; exit 1; }

home=$work/home
mkdir -p "$home"
# The Python package and stridecipher-cluster, where the build made them.
python=$(find "$build/python/stridecipher" -name '_stridecipher*.so' 2>/dev/null | head -n 1)

# What bash completes after "COMMAND WORD", its completion loaded by
# bash-completion from where it searches; SETUP runs first.
bash_offers() {  # bash_offers SETUP COMMAND WORD
  HOME=$home bash --norc --noprofile -c "$1"'
    source /usr/share/bash-completion/bash_completion
    __load_completion "$0" || exit
    function=$(complete -p "$0" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    COMP_WORDS=("$0" "$1") COMP_CWORD=1 COMP_LINE="$0 $1" COMP_POINT=${#COMP_LINE}
    "$function" "$0" "$1" "$0" 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' "$2" "$3"
}

# The folder that zsh's compinit takes COMMAND's completion from: the
# first of fpath that holds it (so that one installed elsewhere on the
# machine cannot answer for it); nothing where compinit takes none.
zsh_finds() {  # zsh_finds SETUP COMMAND
  HOME=$home zsh -f -c "$1"'
    autoload -U compinit && compinit -u -D -d "$HOME/.zcompdump"
    [[ -n $_comps[$0] ]] || exit
    for dir in $fpath; do [[ -f $dir/_$0 ]] && { print -r -- $dir; exit; }; done' "$2"
}

# What fish completes after "COMMAND WORD".
fish_offers() {  # fish_offers SETUP COMMAND WORD
  HOME=$home fish -c "$1; complete -C '$2 $3'" | cut -f 1 | sort | tr '\n' ' '
}

each_shell() {  # each_shell WHERE BASH_SETUP ZSH_SETUP FISH_SETUP ZSH_FOLDER
  if [ -r /usr/share/bash-completion/bash_completion ]; then
    check "$1, bash" "--color --color= " "$(bash_offers "$2" stridecipher --co)"
    if [ -n "$python" ]; then
      check "$1, bash" "--workers --workers= " "$(bash_offers "$2" stridecipher-cluster --wo)"
    fi
  else
    echo "skipped: bash in $1 (no bash-completion)"
  fi
  if command -v zsh >/dev/null; then
    check "$1, zsh" "$5" "$(zsh_finds "$3" stridecipher)"
    if [ -n "$python" ]; then
      check "$1, zsh" "$5" "$(zsh_finds "$3" stridecipher-cluster)"
    fi
  else
    echo "skipped: zsh in $1 (not installed)"
  fi
  if command -v fish >/dev/null; then
    check "$1, fish" "--color --color= " "$(fish_offers "$4" stridecipher --co)"
    if [ -n "$python" ]; then
      check "$1, fish" "--workers " "$(fish_offers "$4" stridecipher-cluster --wo)"
    fi
  else
    echo "skipped: fish in $1 (not installed)"
  fi
}

# A prefix of one's own, with the page's lines.
prefix=$work/prefix
install_to "$prefix"
each_shell "a prefix of one's own" "PREFIX='$prefix'; $profile" \
  "PREFIX='$prefix'; $profile; $zsh_line" \
  "set PREFIX '$prefix'; set -gx PATH \$PREFIX/bin \$PATH; $fish_line" \
  "$prefix/share/zsh/site-functions"
if [ -n "$python" ]; then
  check "a prefix of one's own, python3 -m stridecipher.cluster" "usage: stridecipher-cluster" \
    "$(HOME=$home bash --norc --noprofile -c "PREFIX='$prefix'; $profile
      /usr/bin/python3 -m stridecipher.cluster --help | head -c 27")"
fi

# ~/.local: bash, fish and Python search the user's own folders.
install_to "$home/.local"
each_shell "~/.local" "PATH=\$HOME/.local/bin:\$PATH" \
  "PATH=\$HOME/.local/bin:\$PATH; PREFIX=\$HOME/.local; $zsh_line" \
  "set -gx PATH \$HOME/.local/bin \$PATH" "$home/.local/share/zsh/site-functions"
if [ -n "$python" ]; then
  check "~/.local, python3 -m stridecipher.cluster" "usage: stridecipher-cluster" \
    "$(HOME=$home /usr/bin/python3 -m stridecipher.cluster --help | head -c 27)"
fi

# /usr/local and /usr, into a DESTDIR: each part lands in a folder that
# its shell searches without a line, and the package in one that
# Debian's Python searches.
install_to /usr/local "$work/root"
install_to /usr "$work/root"
zsh_path=$(command -v zsh >/dev/null && zsh -fc 'print -l $fpath')
for file in /usr/local/share/zsh/site-functions/_stridecipher \
  /usr/share/zsh/vendor-completions/_stridecipher; do
  check "$file installed" yes "$([ -f "$work/root$file" ] && echo yes)"
  if [ -n "$zsh_path" ]; then
    check "$(dirname "$file") in zsh's fpath" yes \
      "$(grep -qx "$(dirname "$file")" <<<"$zsh_path" && echo yes)"
  fi
done
check "bash-completion's folder for /usr/local" yes \
  "$([ -f "$work/root/usr/local/share/bash-completion/completions/stridecipher" ] && echo yes)"
if [ -n "$python" ]; then
  package=$(find "$work/root/usr/local" -path '*/stridecipher/__init__.py' -printf '%h\n')
  check "the package under /usr/local, on Debian's Python's path" yes \
    "$(/usr/bin/python3 -c 'import sys; print("yes" if sys.argv[1] in sys.path else sys.path)' \
      "$(dirname "${package#"$work/root"}")")"
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
