# bash completion for stridecipher: its options, the modes of --color, and
# files.
_stridecipher() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local options='-a --all -j --jobs -s --stride -x --hex -t --trace --color
    --color= -h --help --version'
  case $prev in
    -j | --jobs | -s | --stride) return ;;
  esac
  case $cur in
    --color=*)
      mapfile -t COMPREPLY < <(compgen -P '--color=' -W 'auto always never' \
        -- "${cur#--color=}")
      ;;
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
complete -F _stridecipher stridecipher
