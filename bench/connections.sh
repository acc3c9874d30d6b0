#!/usr/bin/env bash
# Times testportaldatasource against a PostgreSQL server the script starts:
# --all over SOURCES data sources (default 50) at each width of WIDTHS
# (default "1 4 16"), and one data source served by a driver that hangs in
# the connection (tests/e2e/drivers/misbehaving_driver.c, built by the
# tests) at --timeout 2. Each connection is a child process of the tool,
# so the figures include a fork and the driver's start per data source.
#
#   bench/connections.sh [BUILD]     BUILD: a built tree (default build-werror)
#
# Settings: SOURCES, WIDTHS, RUNS (hyperfine runs per figure, default 5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-werror}" && pwd)
sources=${SOURCES:-50}
widths=${WIDTHS:-"1 4 16"}
runs=${RUNS:-5}
tavren=$build/bin/tavren
driver=$build/tests/e2e_misbehaving_driver.so
for f in "$tavren" "$driver"; do
  [ -e "$f" ] || { echo "bench/connections.sh: $f is missing; build the tree and its tests first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "bench/connections.sh: needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
as=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$work"
  as=(/usr/sbin/runuser -u postgres --)
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cleanup() {
  "${as[@]}" "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo admin-pw > "$work/pwfile"
chmod 0644 "$work/pwfile"
"${as[@]}" "$pgbin/initdb" -D "$work/data" -U admin --pwfile="$work/pwfile" --auth=scram-sha-256 --no-sync >/dev/null
"${as[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/log" -w -o "-p $port -c listen_addresses=127.0.0.1 -k $work -c fsync=off" start >/dev/null
PGPASSWORD=admin-pw psql -h 127.0.0.1 -p "$port" -U admin -d postgres -qc "CREATE ROLE bench LOGIN PASSWORD 'Bench-pw-1'"

# The installation and the driver manager's files, in the scratch folder.
home=$work/home
mkdir -p "$home/config" "$work/odbc"
printf '[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n[Misbehaving]\nDriver=%s\n' "$driver" > "$work/odbc/odbcinst.ini"
printf '[hang]\nDriver=Misbehaving\n' > "$work/odbc/odbc.ini"
for i in $(seq 1 "$sources"); do
  printf '[pg%s]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nDatabase=postgres\nPort=%s\n' "$i" "$port" \
    >> "$work/odbc/odbc.ini"
done
list=""
for i in $(seq 1 "$sources"); do list="$list DSUSER$i"; done
echo "ZEL_ODBC_DSN_LIST=${list# }" > "$home/config/vx.ini"
chmod 600 "$home/config/vx.ini"
export TAVRENHOME=$home TAVREN_KEYSTORE=$work/keys ODBCINI=$work/odbc/odbc.ini ODBCSYSINI=$work/odbc
for i in $(seq 1 "$sources"); do
  echo Bench-pw-1 | "$tavren" configureportalserver -s "pg$i" --password-stdin -f -p UID=bench >/dev/null
done
"$tavren" testportaldatasource --all --parallel 4 | tail -1

cmds=()
for w in $widths; do cmds+=("$tavren testportaldatasource --all --parallel $w"); done
hyperfine --style basic --runs "$runs" --warmup 1 "${cmds[@]}"

# The hanging driver: the run ends at the timeout, whatever the driver does.
hang=$work/hang
mkdir -p "$hang/config"
echo "ZEL_ODBC_DSN_LIST=DSUSER1" > "$hang/config/vx.ini"
chmod 600 "$hang/config/vx.ini"
echo x | TAVRENHOME=$hang "$tavren" configureportalserver -s hang --password-stdin -f >/dev/null
TAVRENHOME=$hang hyperfine --style basic --runs 3 -i "$tavren testportaldatasource -s hang --timeout 2"
