# bash completion for tavren: the commands, each command's options (read
# from "tavren help COMMAND", so they follow the installed modules), and
# after -s the data-source names of the installation's ZEL_ODBC_DSN_LIST
# (from "tavren listportaldatasources", which shows no password). Property
# values, passwords among them, are never completed.

_tavren_commands() {
  "$1" --help 2>/dev/null | awk '/^commands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}'
}

_tavren_options() {
  # The option names at the start of the usage's definition lines.
  "$1" help "$2" 2>/dev/null |
    grep -E '^ {2,}-' | sed -E 's/^ +//; s/ {2,}.*$//; s/ [A-Z][A-Z=._]*( \.\.\.)?//g' | tr ',' '\n' |
    sed -E 's/^ +//; s/ .*$//' | grep -E '^--?[a-zA-Z][a-zA-Z-]*$' | sort -u
}

# The DATA SOURCE column of the listing; dir is the -d of the line, if any.
_tavren_datasources() {
  local tool=$1 dir=$2
  local -a args=(listportaldatasources)
  [[ -n $dir ]] && args+=(-d "$dir")
  "$tool" "${args[@]}" 2>/dev/null | awk '
    /^ENTRY +LINE +STATE +DATA SOURCE +DEFINITION/ {
      from = index($0, "DATA SOURCE"); to = index($0, "DEFINITION"); next }
    from && /^[^ ]/ && $3 == "defined" {
      name = substr($0, from, to - from); sub(/ +$/, "", name); print name }'
}

_tavren() {
  local cur prev tool=${COMP_WORDS[0]}
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$(_tavren_commands "$tool") help --help --version" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]}
  if [[ $command == help ]]; then
    ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$(_tavren_commands "$tool")" -- "$cur"))
    return
  fi
  local dir="" i
  for ((i = 2; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i],,} in
      -d | --directory) dir=${COMP_WORDS[i+1]} ;;
      --directory=*) dir=${COMP_WORDS[i]#*=} ;;
    esac
  done
  case ${prev,,} in
    -d | --directory)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --password-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    -s | --datasource)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$(_tavren_datasources "$tool" "$dir")" -- "$cur"))
      return ;;
    --timeout)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_tavren_options "$tool" "$command")" -- "$cur"))
    return
  fi
  # Inside a -p list: the common keywords, never a value.
  for ((i = COMP_CWORD - 1; i >= 2; i--)); do
    case ${COMP_WORDS[i],,} in
      -p | --property | --properties)
        if [[ $cur != *=* ]]; then
          compopt -o nospace 2>/dev/null
          COMPREPLY=($(compgen -W "DSN= UID= PWD= DATABASE= SERVER= PORT= DRIVER=" -- "$cur"))
        fi
        return ;;
      -*) break ;;
    esac
  done
}
complete -F _tavren tavren
