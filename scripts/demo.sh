#!/usr/bin/env bash
# Builds the tool and runs a short configureportalserver session on a
# scratch copy of the example installation (examples/ itself never changes).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

tool="$PWD/build/bin/tavren"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavren-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -R examples/. "$scratch/"
# What examples/ holds now, to show at the end that the session left it
# alone (works from a tarball as well as from a checkout).
(cd examples && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$scratch/examples.sums"
# The key store lives in the scratch installation too.
export TAVRENHOME="$scratch"
ini="$scratch/config/vx.ini"

step() {
  echo
  echo "\$ $*"
}
run() {
  step "tavren $*"
  "$tool" "$@" || echo "(exit status $?)"
}
answer() {
  local reply=$1
  shift
  step "echo $reply | tavren $*"
  echo "$reply" | "$tool" "$@" || echo "(exit status $?)"
}

run configureportalserver -s sales -p UID=amy PWD=s3cret SRV=db2.example.com -f
step "grep DSUSER config/vx.ini"
grep DSUSER "$ini"
run configureportalserver -s sales -v
answer y configureportalserver -s sales -p UID=bob
run configureportalserver -s sales -p SRV= -f
run configureportalserver -s inventory -v
answer sorry configureportalserver -s sales -r
answer n configureportalserver -s sales -r
step "grep '^DSUSER2=' config/vx.ini | cut -c1-40   # still there after the sorry and the no"
grep '^DSUSER2=' "$ini" | cut -c1-40
run configureportalserver -s sales -r -f
run configureportalserver -s sales -v

step "cat config/vx.ini"
cat "$ini"
echo
echo "The example installation in examples/ is unchanged:"
(cd examples && find . -type f -print0 | sort -z | xargs -0 sha256sum) | cmp -s - "$scratch/examples.sums" &&
  echo "  (no changes)"
