#!/usr/bin/env bash
# Times `tavren configureportalserver` against the physical limit of its job,
# a durable replacement of one line of the environment file.
#
#   bench/run.sh            timings and peak memory for every size, then the targets
#   bench/run.sh micro      the Google Benchmark cases (extra words go to the program)
#   bench/run.sh profile    a callgrind profile of the forced update on the largest size
#
# For each installation size (LINES:SOURCES in BENCH_SIZES, default
# "300:10 10000:100 100000:1000") one hyperfine run times side by side: a
# forced update, an add, a removal, a view, a listing
# (listportaldatasources) and a forced key rotation (rotateportalkey -f)
# by the tool, each on the pristine file and key store; tzn_bench_limit
# (bench/limit.c: read, change one line, write a temporary file, fsync,
# rename, fsync the folder) as the limit; tzn_bench_floor (bench/floor.cpp:
# the limit plus decrypting every entry and encrypting the changed one with
# nettle's AES-256-GCM, in C++) as the floor of the tool's own stack;
# `odbcinst -i -s` (Debian's unixODBC) changing one DSN of an odbc.ini of
# the same line count, generated beside the installation, as the ODBC
# tool's own way to do the job; and `sed -i` of the same line as the
# plain-tool reference. Before every timed run the files are restored from
# their pristine copies and flushed, so each run starts from the same files.
# Each figure is printed as a ratio of its median to the limit's median; the
# column "startup" (`tavren help configureportalserver`: start the host, load
# every module, read the catalogue) shows the fixed share of every run, "help"
# (`tavren help`: the host's list of commands) the host's start-up alone,
# "empty" (an empty C++ program) the share no C++ program avoids. A last hyperfine
# run times forced updates of one entry of the smallest installation with
# 800 and with 8,000 properties on the command line. Peak memory (GNU time's
# maximum resident set size) is measured once per command and compared with
# 3 x the file's size + 8 MB. The targets are printed at the end, each with
# met / NOT met.
#
# BENCH_BASELINE, the paths of other builds' tavren (separated by blanks),
# adds their forced updates ("base1", "base2", ...) to every size's rounds,
# so builds are compared under the same load of a shared machine rather
# than in runs minutes apart.
#
# Settings: BENCH_SIZES as above; BENCH_ROUNDS (hyperfine runs per size,
# default 10) and BENCH_RUNS (timed runs per command and round, default 5):
# each figure is the median (and the mean) of all the rounds' runs of a
# command; BENCH_WARMUP (untimed runs per command and round, default 1);
# TAVREN_BENCH_BUILD (build folder, default build-bench). Results land in
# BUILD/bench-work/ (TAG.times: every timed run, in seconds).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREN_BENCH_BUILD:-$root/build-bench}
sizes=${BENCH_SIZES:-"300:10 10000:100 100000:1000"}
runs=${BENCH_RUNS:-5}
rounds=${BENCH_ROUNDS:-10}
warmup=${BENCH_WARMUP:-1}
baseline=${BENCH_BASELINE:-}
mode=${1:-timing}
[ $# -gt 0 ] && shift

# --- tools and build ---
TAVREN_BENCH_DEPS=1 "$root/scripts/install-deps.sh"
need=()
[ -x /usr/bin/time ] || need+=(time)
if [ "$mode" = profile ] && ! command -v valgrind >/dev/null; then need+=(valgrind); fi
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVREN_BENCH=ON -DTAVREN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tzn_bench >/dev/null

tool=$build/bin/tavren
limit=$build/bench/tzn_bench_limit
floor=$build/bench/tzn_bench_floor
empty=$build/bench/tzn_bench_empty
geninstall=$build/bench/tzn_bench_install
work=$build/bench-work
mkdir -p "$work"

if [ "$mode" = micro ]; then
  exec "$build/bench/tzn_micro_bench" "$@"
fi

# The tool runs as a user would run it: no trace, a keystore of its own.
unset TAVREN_TRACE TAVREN_TRACE_FILE TAVRENHOME
export TAVREN_KEYSTORE=$work/keyfiles

# Restores each file from its pristine copy (arguments in pairs: copy,
# file) and flushes it, so no run pays for the previous run's dirty pages.
# Run by hyperfine before every run.
restore=$work/restore.sh
cat >"$restore" <<'EOF'
#!/bin/sh
while [ $# -ge 2 ]; do
  if [ -d "$1" ]; then
    rm -rf "$2" && cp -a "$1" "$2" && sync "$2" || exit 1
  else
    cp "$1" "$2" && sync "$2" || exit 1
  fi
  shift 2
done
EOF
chmod +x "$restore"

# Builds (once) the installation for LINES SOURCES; prints its folder.
installation() {
  local lines=$1 sources=$2 inst=$work/l$1-s$2
  if [ ! -f "$inst/vx.ini.orig" ]; then
    rm -rf "$inst"
    "$geninstall" "$inst" "$lines" "$sources"
    cp "$inst/config/vx.ini" "$inst/vx.ini.orig"
  fi
  echo "$inst"
}

# Builds (once) INST/odbc/odbc.ini of LINES lines for odbcinst: sections of
# ten lines (a data source with eight properties, as a psqlODBC definition
# has, and a blank line), and template.ini, the middle section with its
# UserName changed: `odbcinst -i -s -f template.ini` replaces that section,
# which is how odbcinst changes a DSN. It keeps no comments, so the file
# holds sections only.
odbcini() {
  local inst=$1 lines=$2 dir=$1/odbc
  if [ ! -f "$dir/odbc.ini.orig" ]; then
    mkdir -p "$dir"
    awk -v lines="$lines" 'BEGIN {
      for (k = 1; k <= int(lines / 10); k++) {
        print "[ds" k "]"; print "Description=portal data source " k
        print "Driver=PostgreSQL Unicode"; print "Servername=db" k ".example.com"
        print "Port=5432"; print "Database=portal" k; print "UserName=user" k
        print "Password=secret" k; print "SSLmode=require"; print ""
      } }' >"$dir/odbc.ini.orig"
    awk -v m="$(middle $((lines / 10)))" '$0 == "[ds" m "]" { p = 1 } p && $0 == "" { exit }
      p { print ($0 ~ /^UserName=/) ? "UserName=bench" : $0 }' "$dir/odbc.ini.orig" >"$dir/template.ini"
    : >"$dir/odbcinst.ini"
  fi
  echo "$dir"
}

# The entry every command works on: the middle one of the list.
middle() { echo $(($1 / 2 > 0 ? $1 / 2 : 1)); }

# A replacement value as long as the stored one, for the limit and sed.
replacement() {
  local ini=$1 key=$2 len
  len=$(awk -v k="$key=" 'index($0, k) == 1 { print length($0) - length(k); exit }' "$ini")
  printf '%*s' "$len" '' | tr ' ' 'A'
}

if [ "$mode" = profile ]; then
  last=${sizes##* }
  lines=${last%%:*}
  sources=${last##*:}
  inst=$(installation "$lines" "$sources")
  n=$(middle "$sources")
  "$restore" "$inst/vx.ini.orig" "$inst/config/vx.ini"
  out=$work/callgrind.l$lines-s$sources.out
  valgrind --tool=callgrind --callgrind-out-file="$out" --trace-children=no \
    "$tool" configureportalserver -d "$inst" -s "ds$n" -p UID=bench -f >/dev/null
  "$restore" "$inst/vx.ini.orig" "$inst/config/vx.ini"
  callgrind_annotate --inclusive=yes "$out" | head -60
  echo
  echo "profile: $out (callgrind_annotate $out)"
  exit 0
fi

[ "$mode" = timing ] || { echo "usage: bench/run.sh [timing|micro|profile]" >&2; exit 2; }

summary=$work/summary.txt
: >"$summary"
declare -A median   # "<lines>:<command>" -> median seconds (median over the rounds)
declare -A mean     # "<lines>:<command>" -> mean seconds (median over the rounds)
declare -A rss      # "<lines>:<command>" -> peak resident kB
declare -A bytes    # "<lines>" -> file size

# Times NAMES[i] / COMMANDS[i] in BENCH_ROUNDS hyperfine runs of BENCH_RUNS
# timed runs per command, each run preparing every command with PREPARE;
# sets median[TAG:name] and mean[TAG:name] over the runs of all rounds
# together. Many short rounds, each timing every command in turn: the load
# of a shared machine comes in bursts of seconds (fsync latency swings by a
# factor of ten), and a burst then falls on a few runs of every command
# rather than on all the runs of one, which the median over all runs keeps
# out.
timeRounds() {
  local tag=$1 prepare=$2 base round name i
  local hf=()
  for i in "${!names[@]}"; do hf+=(-n "${names[$i]}" "${commands[$i]}"); done
  local samples=$work/$tag.times
  : >"$samples"
  for round in $(seq 1 "$rounds"); do
    base=$work/$tag.r$round
    if ! hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
        --prepare "$prepare" --export-json "$base.json" "${hf[@]}" >"$base.log" 2>&1; then
      echo "bench: hyperfine failed, see $base.log" >&2
      exit 1
    fi
    jq -r '.results[] | .command as $c | .times[] | "\($c) \(.)"' "$base.json" >>"$samples"
  done
  for name in "${names[@]}"; do
    median[$tag:$name]=$(awk -v n="$name" '$1 == n { print $2 }' "$samples" | sort -g |
      awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    mean[$tag:$name]=$(awk -v n="$name" '$1 == n { s += $2; k++ } END { print s / k }' "$samples")
  done
}

# Runs every command once after PREPARE, so none is timed doing anything but
# its job; a failure stops the bench.
checkCommands() {
  local prepare=$1 where=$2 i
  for i in "${!names[@]}"; do
    $prepare
    if ! ${commands[$i]} >/dev/null; then
      echo "bench: ${names[$i]} failed on $where" >&2
      exit 1
    fi
  done
}

first=
for size in $sizes; do
  lines=${size%%:*}
  sources=${size##*:}
  [ -n "$first" ] || first=$size
  inst=$(installation "$lines" "$sources")
  ini=$inst/config/vx.ini
  orig=$inst/vx.ini.orig
  odbc=$(odbcini "$inst" "$lines")
  n=$(middle "$sources")
  value=$(replacement "$orig" "DSUSER$n")
  bytes[$lines]=$(stat -c %s "$orig")
  # odbcinst's user file is ODBCINI; its own configuration folder holds
  # an empty odbcinst.ini, so the system's drivers play no part.
  export ODBCINI=$odbc/odbc.ini ODBCSYSINI=$odbc
  # The key store too: a rotation replaces its key, and every timed run
  # starts from the same keys.
  [ -d "$work/keyfiles.orig" ] || cp -a "$TAVREN_KEYSTORE" "$work/keyfiles.orig"
  prepare="$restore $orig $ini $odbc/odbc.ini.orig $odbc/odbc.ini $work/keyfiles.orig $TAVREN_KEYSTORE"

  names=(update add remove view list rotate startup help empty limit floor odbcinst sed)
  commands=(
    "$tool configureportalserver -d $inst -s ds$n -p UID=bench -f"
    "$tool configureportalserver -d $inst -s benchnew -p UID=amy PWD=s3cret -f"
    "$tool configureportalserver -d $inst -s ds$n -r -f"
    "$tool configureportalserver -d $inst -s ds$n -v"
    "$tool listportaldatasources -d $inst"
    "$tool rotateportalkey -d $inst -f"
    "$tool help configureportalserver"
    "$tool help"
    "$empty"
    "$limit $ini DSUSER$n $value"
    "$floor $ini $TAVREN_KEYSTORE DSUSER$n"
    "odbcinst -i -s -f $odbc/template.ini"
    "sed -i s/^DSUSER$n=.*/DSUSER$n=$value/ $ini"
  )
  b=0
  for other in $baseline; do
    b=$((b + 1))
    names+=("base$b")
    commands+=("$other configureportalserver -d $inst -s ds$n -p UID=bench -f")
  done
  checkCommands "$prepare" "$inst"
  $prepare
  odbcinst -i -s -f "$odbc/template.ini" >/dev/null
  if ! grep -qx 'UserName=bench' "$ODBCINI" || [ "$(wc -l <"$ODBCINI")" -ne "$(wc -l <"$odbc/odbc.ini.orig")" ]; then
    echo "bench: odbcinst did not change the DSN in $ODBCINI as expected" >&2
    exit 1
  fi

  echo "== $lines lines, $sources data sources, ${bytes[$lines]} bytes =="
  timeRounds "$lines" "$prepare"

  for i in "${!names[@]}"; do
    $prepare
    kb=$(/usr/bin/time -f %M ${commands[$i]} 2>&1 >/dev/null | tail -n 1)
    rss[$lines:${names[$i]}]=$kb
  done
  $prepare

  bound=$(( (3 * bytes[$lines] + 8 * 1024 * 1024) / 1024 ))
  {
    echo "== $lines lines, $sources data sources, file ${bytes[$lines]} bytes, memory bound ${bound} kB =="
    printf '%-8s %10s %10s %8s %9s\n' command "median ms" "mean ms" "x limit" "peak kB"
    for name in "${names[@]}"; do
      awk -v n="$name" -v me="${mean[$lines:$name]}" -v md="${median[$lines:$name]}" \
        -v lim="${median[$lines:limit]}" -v kb="${rss[$lines:$name]}" -v b="$bound" \
        'BEGIN { tool = (n == "update" || n == "add" || n == "remove" || n == "view")
                 printf "%-8s %10.3f %10.3f %8.2f %9d %s\n", n, md*1000, me*1000, md/lim, kb,
                 (!tool || kb < b) ? "" : "over bound" }'
    done
    echo
  } | tee -a "$summary"
done
unset ODBCINI ODBCSYSINI

# --- many properties on one command line (the smallest installation) ---
lines=${first%%:*}
sources=${first##*:}
inst=$(installation "$lines" "$sources")
ini=$inst/config/vx.ini
n=$(middle "$sources")
prepare="$restore $inst/vx.ini.orig $ini"
# N properties as -p words (short ones: hyperfine gets the whole command as
# one argument, which the kernel caps at 128 kB).
props() { seq 1 "$1" | awk '{ printf " P%04d=%d", $1, $1 }'; }
names=(props800 props8000)
commands=(
  "$tool configureportalserver -d $inst -s ds$n -f -p$(props 800)"
  "$tool configureportalserver -d $inst -s ds$n -f -p$(props 8000)"
)
checkCommands "$prepare" "$inst"
echo "== $lines lines: forced update of ds$n with 800 and 8,000 properties =="
timeRounds props "$prepare"
$prepare
{
  echo "== $lines lines: forced update with many properties on the command line =="
  printf '%-10s %10s %10s\n' command "median ms" "mean ms"
  for name in "${names[@]}"; do
    awk -v n="$name" -v me="${mean[props:$name]}" -v md="${median[props:$name]}" \
      'BEGIN { printf "%-10s %10.3f %10.3f\n", n, md*1000, me*1000 }'
  done
  echo
} | tee -a "$summary"

# --- the targets ---
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.2f ms", a * 1000 }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "NOT met" }'; }
{
  echo "== targets =="
  if [ -n "${median[300:update]:-}" ]; then
    u=${median[300:update]}
    r=$(ratio "$u" "${median[300:limit]}")
    echo "300 lines, 10 sources: forced update $(ms "$u") = ${r}x the limit (target <= 2.0x): $(verdict "$r" 2.0)"
    r=$(ratio "$u" "${median[300:odbcinst]}")
    echo "300 lines, 10 sources: forced update ${r}x odbcinst -i -s ($(ms "${median[300:odbcinst]}"); target faster): $(awk -v r="$r" 'BEGIN { print (r < 1) ? "met" : "NOT met" }')"
    echo "  (stack floor $(ratio "${median[300:floor]}" "${median[300:limit]}")x the limit, startup $(ratio "${median[300:startup]}" "${median[300:limit]}")x)"
    echo "  (tavren help $(ms "${median[300:help]}"), an empty C++ program $(ms "${median[300:empty]}"): $(ratio "${median[300:help]}" "${median[300:empty]}")x)"
    b=0
    for other in $baseline; do
      b=$((b + 1))
      echo "  (base$b $other: forced update $(ms "${median[300:base$b]}") = $(ratio "${median[300:base$b]}" "${median[300:limit]}")x the limit)"
    done
  fi
  if [ -n "${median[100000:update]:-}" ]; then
    r=$(ratio "${median[100000:update]}" "${median[100000:limit]}")
    echo "100,000 lines, 1,000 sources: forced update $(ms "${median[100000:update]}") = ${r}x the limit (target <= 1.5x): $(verdict "$r" 1.5)"
    echo "  (stack floor $(ratio "${median[100000:floor]}" "${median[100000:limit]}")x the limit)"
    b=0
    for other in $baseline; do
      b=$((b + 1))
      echo "  (base$b: forced update $(ms "${median[100000:base$b]}") = $(ratio "${median[100000:base$b]}" "${median[100000:limit]}")x the limit)"
    done
    if [ -n "${median[10000:update]:-}" ]; then
      r=$(ratio "${median[100000:update]}" "${median[10000:update]}")
      echo "100,000 vs 10,000 lines: forced update ${r}x (target <= 12x): $(verdict "$r" 12)"
    fi
  fi
  # Listings and rotations of many entries look at the key files once per
  # run: at most 2.5x the limit on the same file.
  for size in $sizes; do
    lines=${size%%:*}
    sources=${size##*:}
    [ "$sources" -ge 1000 ] || continue
    for name in list rotate; do
      r=$(ratio "${median[$lines:$name]}" "${median[$lines:limit]}")
      echo "$lines lines, $sources sources: $name $(ms "${median[$lines:$name]}") = ${r}x the limit (target <= 2.5x): $(verdict "$r" 2.5)"
    done
  done
  r=$(ratio "${median[props:props8000]}" "${median[props:props800]}")
  echo "8,000 vs 800 properties: forced update $(ms "${median[props:props8000]}") vs $(ms "${median[props:props800]}") = ${r}x (target <= 10x): $(verdict "$r" 10)"
  for size in $sizes; do
    lines=${size%%:*}
    bound=$(( (3 * bytes[$lines] + 8 * 1024 * 1024) / 1024 ))
    worst=0
    worstName=
    for name in update add remove view; do
      if [ "${rss[$lines:$name]}" -gt "$worst" ]; then worst=${rss[$lines:$name]}; worstName=$name; fi
    done
    if [ "$worst" -lt "$bound" ]; then v=met; else v="NOT met"; fi
    echo "$lines lines: peak memory ${worst} kB ($worstName), bound 3 x ${bytes[$lines]} B + 8 MB = ${bound} kB: $v"
  done
} | tee -a "$summary"
echo
echo "bench: hyperfine output and exports in $work (summary.txt, *.times, *.json, *.log)"
