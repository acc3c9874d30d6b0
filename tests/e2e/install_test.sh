#!/usr/bin/env bash
# Installs the build to a scratch prefix and runs the installed tool on a
# scratch installation: the tool, its module and catalogues must be found
# from the standard layout alone.
set -euo pipefail
build_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavren-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
tool="$scratch/prefix/bin/tavren"
test -x "$tool"
test -f "$scratch/prefix/lib/tavren/modules/configureportalserver.so"
test -f "$scratch/prefix/lib/tavren/modules/portaladmin.so"
test -f "$scratch/prefix/lib/tavren/portaladmin/odbcconnect.so"

mkdir -p "$scratch/home/config"
printf 'ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2\nOTHER=1\n' > "$scratch/home/config/vx.ini"
# Only the installed layout may be used: no overrides from the test run.
unset TAVREN_MODULES TAVREN_CATALOGS
export TAVRENHOME="$scratch/home" TAVREN_KEYSTORE="$scratch/keys"

# Each output is taken whole and searched from a here-string: grep -q stops
# reading at its first match, and whatever still wrote into a pipe to it
# (the tool, or echo writing a long text in pieces) would be killed by
# SIGPIPE, a failure under pipefail.
usage=$("$tool" help configureportalserver)
grep -q -- '--datasource' <<<"$usage"
out=$("$tool" configureportalserver -s sales -p UID=amy PWD=pw1 -f)
grep -q '^013I' <<<"$out" || { echo "add did not report 013I: $out"; exit 1; }
grep -q '^DSUSER1={AES256:' "$scratch/home/config/vx.ini"
view=$("$tool" configureportalserver -s sales -v)
grep -q "UID=amy" <<<"$view" || { echo "view lacks UID: $view"; exit 1; }
if grep -q pw1 <<<"$view"; then echo "view shows the password"; exit 1; fi
err=$("$tool" configureportalserver 2>&1 >/dev/null || true)
grep -q '^003E' <<<"$err" || { echo "no 003E from the installed tool: $err"; exit 1; }
# The second module and its catalogues come from the installed layout too.
usage=$("$tool" help testportaldatasource)
grep -q -- '--timeout' <<<"$usage"
list=$("$tool" listportaldatasources)
grep -q '^DSUSER1  *[0-9]  *defined  *sales ' <<<"$list" || { echo "listing lacks sales: $list"; exit 1; }
grep -q '^100I' <<<"$list" || { echo "listing did not report 100I: $list"; exit 1; }
if grep -q pw1 <<<"$list"; then echo "listing shows the password"; exit 1; fi
# The connection library is found beside the installed module folder: the
# driver manager itself answers for a data source it does not know.
: > "$scratch/odbc.ini"
tested=$(ODBCINI="$scratch/odbc.ini" ODBCSYSINI="$scratch" "$tool" testportaldatasource -s sales 2>&1 || true)
grep -q '^204E .*SQLSTATE IM002' <<<"$tested" || { echo "no driver manager answer: $tested"; exit 1; }
echo "installed tool works"
