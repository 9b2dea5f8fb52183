# Bash completion for sectorpack and sectorinfo, installed under each
# command's name: before the operands, the command's options; then file
# names, and where a command takes a disk (sectorpack's outputs,
# sectorinfo's image), the whole disks the system lists (a name under
# /sys/block with a size, never opened or read). It needs bash alone, not
# the bash-completion package: source it from ~/.bashrc where that package
# is not installed.

# The whole disks with a size, as /dev names them.
_sectorpack_disks() {
  local folder size
  for folder in /sys/block/*; do
    [ -r "$folder/size" ] && read -r size <"$folder/size" && [ "$size" != 0 ] || continue
    folder=${folder##*/}
    printf '/dev/%s\n' "${folder//!//}"
  done
}

# The words to offer for the word at COMP_CWORD.
_sectorpack_complete() {
  local current=${COMP_WORDS[COMP_CWORD]} word options operands=0 options_ended=0 at
  case ${COMP_WORDS[0]##*/} in
    sectorinfo) options='--quiet --json --devices --help --version --' ;;
    *) options='--as-is --any-device --image --write-all --cards --wait --now --count --json --help --version --' ;;
  esac
  for ((at = 1; at < COMP_CWORD; at++)); do
    word=${COMP_WORDS[at]}
    if ((options_ended)) || [[ $word != -?* ]]; then
      operands=$((operands + 1))
    elif [[ $word == -- ]]; then
      options_ended=1
    elif [[ $word == --count ]]; then
      at=$((at + 1)) # its number is no operand
    fi
  done
  local IFS=$'\n'
  if ((!options_ended && operands == 0)) && [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W "${options// /$'\n'}" -- "$current"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$current"))
  if [[ ${COMP_WORDS[0]##*/} == sectorinfo ]] && ((operands == 0)) ||
    [[ ${COMP_WORDS[0]##*/} != sectorinfo ]] && ((operands >= 1)); then
    # A disk that the file names already hold is offered once.
    for word in $(compgen -W "$(_sectorpack_disks)" -- "$current"); do
      [[ $'\n'"${COMPREPLY[*]}"$'\n' == *$'\n'"$word"$'\n'* ]] || COMPREPLY+=("$word")
    done
  fi
}

complete -o filenames -F _sectorpack_complete sectorpack sectorinfo
