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
# forced update, an add, a removal and a view by the tool; tzn_bench_limit
# (bench/limit.c: read, change one line, write a temporary file, fsync,
# rename, fsync the folder) as the limit; and `sed -i` of the same line as
# the plain-tool reference. Before every timed run the file is restored from
# its pristine copy and flushed, so each run starts from the same file. Each
# figure is printed as a ratio of its median to the limit's median; the
# column "startup" (`tavren help configureportalserver`: start the host, load
# the module, parse its catalogue) shows the fixed share of every run. Peak
# memory (GNU time's maximum resident set size) is measured once per command
# and compared with 3 x the file's size + 8 MB.
#
# Settings: BENCH_SIZES as above; BENCH_ROUNDS (hyperfine runs per size,
# default 3; each figure is the median of the rounds' medians); BENCH_RUNS
# (minimum timed runs per command and round, default 10; hyperfine adds runs
# up to about 3 s per command); BENCH_WARMUP (default 2); TAVREN_BENCH_BUILD
# (build folder, default build-bench). Results land in BUILD/bench-work/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREN_BENCH_BUILD:-$root/build-bench}
sizes=${BENCH_SIZES:-"300:10 10000:100 100000:1000"}
runs=${BENCH_RUNS:-10}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-2}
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
geninstall=$build/bench/tzn_bench_install
work=$build/bench-work
mkdir -p "$work"

if [ "$mode" = micro ]; then
  exec "$build/bench/tzn_micro_bench" "$@"
fi

# The tool runs as a user would run it: no trace, a keystore of its own.
unset TAVREN_TRACE TAVREN_TRACE_FILE TAVRENHOME
export TAVREN_KEYSTORE=$work/keyfiles

# Restores the file from its pristine copy and flushes it, so no run pays
# for the previous run's dirty pages. Run by hyperfine before every run.
restore=$work/restore.sh
cat >"$restore" <<'EOF'
#!/bin/sh
cp "$1" "$2" && sync "$2"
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

# The middle one of its arguments (numbers).
middleOf() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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

for size in $sizes; do
  lines=${size%%:*}
  sources=${size##*:}
  inst=$(installation "$lines" "$sources")
  ini=$inst/config/vx.ini
  orig=$inst/vx.ini.orig
  n=$(middle "$sources")
  value=$(replacement "$orig" "DSUSER$n")
  bytes[$lines]=$(stat -c %s "$orig")

  names=(update add remove view startup limit sed)
  commands=(
    "$tool configureportalserver -d $inst -s ds$n -p UID=bench -f"
    "$tool configureportalserver -d $inst -s benchnew -p UID=amy PWD=s3cret -f"
    "$tool configureportalserver -d $inst -s ds$n -r -f"
    "$tool configureportalserver -d $inst -s ds$n -v"
    "$tool help configureportalserver"
    "$limit $ini DSUSER$n $value"
    "sed -i s/^DSUSER$n=.*/DSUSER$n=$value/ $ini"
  )

  # Each command must do its job before it is timed.
  for i in "${!names[@]}"; do
    "$restore" "$orig" "$ini"
    if ! ${commands[$i]} >/dev/null; then
      echo "bench: ${names[$i]} failed on $inst" >&2
      exit 1
    fi
  done

  hf=()
  for i in "${!names[@]}"; do hf+=(-n "${names[$i]}" "${commands[$i]}"); done
  echo "== $lines lines, $sources data sources, ${bytes[$lines]} bytes =="
  # Several rounds, each timing every command in turn: a burst of load on
  # the machine (fsync latency swings widely on shared disks) then skews one
  # round, not one command, and the median over the rounds keeps it out.
  declare -A medians=()
  declare -A means=()
  for round in $(seq 1 "$rounds"); do
    base=$work/l$lines-s$sources.r$round
    hyperfine -N --style basic --warmup "$warmup" --min-runs "$runs" \
      --prepare "$restore $orig $ini" --export-csv "$base.csv" \
      --export-json "$base.json" "${hf[@]}" >"$base.log" 2>&1
    # command,mean,stddev,median,user,system,min,max
    while IFS=, read -r name avg _ med _; do
      [ "$name" = command ] && continue
      medians[$name]+="$med "
      means[$name]+="$avg "
    done <"$base.csv"
  done
  for name in "${names[@]}"; do
    median[$lines:$name]=$(middleOf ${medians[$name]})
    mean[$lines:$name]=$(middleOf ${means[$name]})
  done

  for i in "${!names[@]}"; do
    "$restore" "$orig" "$ini"
    kb=$(/usr/bin/time -f %M ${commands[$i]} 2>&1 >/dev/null | tail -n 1)
    rss[$lines:${names[$i]}]=$kb
  done
  "$restore" "$orig" "$ini"

  bound=$(( (3 * bytes[$lines] + 8 * 1024 * 1024) / 1024 ))
  {
    echo "== $lines lines, $sources data sources, file ${bytes[$lines]} bytes, memory bound ${bound} kB =="
    printf '%-8s %10s %10s %8s %9s\n' command "median ms" "mean ms" "x limit" "peak kB"
    for name in "${names[@]}"; do
      awk -v n="$name" -v me="${mean[$lines:$name]}" -v md="${median[$lines:$name]}" \
        -v lim="${median[$lines:limit]}" -v kb="${rss[$lines:$name]}" -v b="$bound" \
        'BEGIN { printf "%-8s %10.3f %10.3f %8.2f %9d %s\n", n, md*1000, me*1000, md/lim, kb,
                 (n == "limit" || n == "sed" || n == "startup") ? "" : (kb < b ? "" : "over bound") }'
    done
    echo
  } | tee -a "$summary"
done

# --- the targets ---
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "NOT met" }'; }
{
  echo "== targets =="
  if [ -n "${median[300:update]:-}" ]; then
    r=$(ratio "${median[300:update]}" "${median[300:limit]}")
    echo "300 lines: forced update ${r}x the limit (target 2.0x): $(verdict "$r" 2.0)"
  fi
  if [ -n "${median[100000:update]:-}" ]; then
    r=$(ratio "${median[100000:update]}" "${median[100000:limit]}")
    echo "100,000 lines: forced update ${r}x the limit (target 1.5x): $(verdict "$r" 1.5)"
    if [ -n "${median[10000:update]:-}" ]; then
      r=$(ratio "${median[100000:update]}" "${median[10000:update]}")
      echo "100,000 vs 10,000 lines: forced update ${r}x (target 12x): $(verdict "$r" 12)"
    fi
  fi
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
echo "bench: hyperfine output and exports in $work (summary.txt, *.csv, *.json, *.log)"
