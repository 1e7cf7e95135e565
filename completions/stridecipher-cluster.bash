# bash completion for stridecipher-cluster: its options, directories after
# --out, files after --files-from, nothing after an option's value of
# another kind, and files and directories for the operands.
_stridecipher_cluster() {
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
  # After a -- that is not an option's value, every word is a file.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]] &&
      [[ $(_stridecipher_cluster_value_of "${COMP_WORDS[i - 1]}") == none ]]; then
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")
      return
    fi
  done
  # A scheduler's address holds colons, where bash splits words too: its
  # option is the word before the address as typed, blanks apart.
  local typed
  read -ra typed <<<"${COMP_LINE:0:COMP_POINT}"
  [[ ${COMP_LINE:0:COMP_POINT} == *[[:blank:]] ]] && typed+=('')
  if ((${#typed[@]} > 1)); then
    local last=${typed[${#typed[@]} - 1]} option=${typed[${#typed[@]} - 2]}
    [[ $last == --*=* ]] && option=${last%%=*}
    [[ $(_stridecipher_cluster_value_of "$option") == other ]] && return
  fi
  # What bash replaces is the value alone where it splits words at =, else
  # the whole --opt=value.
  local prefix=
  $split && [[ $COMP_WORDBREAKS != *=* ]] && prefix=$prev=
  case $(_stridecipher_cluster_value_of "$prev") in
    directory)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -P "$prefix" -d -- "$cur")
      return
      ;;
    file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
      return
      ;;
    other) return ;;
  esac
  $split && return
  local options='--out --out= --scheduler --scheduler= --workers --workers=
    --blocksize --blocksize= --files-from --files-from= -0 --null -s --stride
    --stride= -x --hex --resume -h --help --version'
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
# What the word after word is, where word is an option that takes one,
# abbreviated as the command takes it, or the last of several short
# options (-xs): "directory", "file" or "other"; "none" for a word that
# takes none.
_stridecipher_cluster_value_of() {
  case $1 in
    --o | --ou | --out) echo directory ;;
    --f | --fi | --fil | --file | --files | --files- | --files-f | \
      --files-fr | --files-fro | --files-from) echo file ;;
    --sc | --sch | --sche | --sched | --schedu | --schedul | --schedule | \
      --scheduler | --w | --wo | --wor | --work | --worke | --worker | \
      --workers | --b | --bl | --blo | --bloc | --block | --blocks | \
      --blocksi | --blocksiz | --blocksize | --st | --str | --stri | \
      --strid | --stride) echo other ;;
    *)
      if [[ $1 =~ ^-[x0h]*s$ ]]; then echo other; else echo none; fi
      ;;
  esac
}
complete -F _stridecipher_cluster stridecipher-cluster
