# bash completion for stridecipher: its options, the modes of --color, and
# files.
_stridecipher() {
  local cur prev words cword split=false
  if declare -F _init_completion >/dev/null; then
    # bash-completion's: --opt=value, which bash splits at the =, comes back
    # as prev=--opt, cur=value and split=true.
    _init_completion -s || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $cur == = ]]; then
      cur=
      split=true
    elif [[ $prev == = ]]; then
      prev=${COMP_WORDS[COMP_CWORD - 2]}
      split=true
    elif [[ $cur == --*=* ]]; then
      prev=${cur%%=*}
      cur=${cur#*=}
      split=true
    fi
  fi
  # After a -- that is not an option's number, every word is a file.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]] && ! _stridecipher_takes_number "${COMP_WORDS[i - 1]}"; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")
      return
    fi
  done
  # What bash replaces is the value alone where it splits words at =, else
  # the whole --opt=value.
  local prefix=
  [[ $COMP_WORDBREAKS != *=* ]] && prefix=$prev=
  # A long option may be abbreviated, as getopt_long takes it: --jo is
  # --jobs, --col --color.
  case $prev in
    --c | --co | --col | --colo | --color | --colou | --colour)
      # Its mode only follows an =: after a space comes a file.
      if $split; then
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -W 'auto always never' \
          -- "$cur")
        return
      fi
      ;;
  esac
  # After an option's number or its =: nothing to offer.
  $split && return
  _stridecipher_takes_number "$prev" && return
  local options='-a --all -j --jobs -s --stride -x --hex -t --trace --color
    --color= -h --help --version'
  case $cur in
    -*)
      mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
      [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace 2>/dev/null
      ;;
    *)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
  esac
}
# Whether word is an option whose number is the next word: -j, --jobs, -s
# or --stride, abbreviated as getopt_long takes them, or the last of
# several short options (-aj).
_stridecipher_takes_number() {
  case $1 in
    --j | --jo | --job | --jobs | --s | --st | --str | --stri | --strid | \
      --stride) return 0 ;;
    *) [[ $1 =~ ^-[axth]*[js]$ ]] ;;
  esac
}
complete -F _stridecipher stridecipher
