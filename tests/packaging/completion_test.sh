#!/usr/bin/env bash
# The bash completion, run for real against the built tool: commands,
# each command's options, data-source names from a scratch installation,
# property keywords without values, and never a password. The zsh
# completion is checked for syntax.
set -euo pipefail
build_dir=$1 source_dir=$2
tool="$build_dir/bin/tavren"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavren-completion.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TAVREN_KEYSTORE="$scratch/keys"
unset TAVRENHOME
mkdir -p "$scratch/home/config"
printf 'ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3\n' > "$scratch/home/config/vx.ini"
"$tool" configureportalserver -d "$scratch/home" -s sales -p UID=amy PWD=s3cretpw -f >/dev/null
"$tool" configureportalserver -d "$scratch/home" -s "inventory 2" -p UID=bob -f >/dev/null

# shellcheck source=/dev/null
source "$source_dir/contrib/completion/tavren.bash"
fail=0
complete_line() {  # words of the line so far, the last one being completed
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _tavren
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|'
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  if [[ $got != "$want" ]]; then
    echo "FAIL: tavren $* -> [$got], expected [$want]"
    fail=1
  fi
}
expect 'configureportalserver' conf
expect 'listportaldatasources' list
expect 'rotateportalkey' help rot
expect '--datasource|--directory|--dry-run' configureportalserver --d
expect '--all' testportaldatasource --a
expect '--timeout' testportaldatasource -s x --ti
expect 'inventory 2|sales' configureportalserver -d "$scratch/home" -s ''
expect 'sales' testportaldatasource --directory="$scratch/home" -s s
expect 'PORT=|PWD=' configureportalserver -s sales -p UID=x P
expect '' configureportalserver -s sales -p PWD=
expect '' configureportalserver -s sales -p PWD=s
got=$(complete_line configureportalserver -d "$scratch/home" -s '')
if [[ $got == *s3cretpw* ]]; then echo "FAIL: a password was offered"; fail=1; fi
zsh -n "$source_dir/contrib/completion/_tavren" || { echo "FAIL: _tavren is no valid zsh"; fail=1; }
[[ $fail == 0 ]] && echo "completion: bash and zsh checked"
exit $fail
