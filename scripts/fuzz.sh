#!/usr/bin/env bash
# Builds the libFuzzer targets, replays the seed corpus and the kept
# regression inputs, then fuzzes each target for a while.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60; 0 replays only). TARGET names such as
# env_file or fuzz_env_file; default all. Targets run TAVREN_FUZZ_JOBS at a
# time (default 2). The build goes to TAVREN_FUZZ_BUILD (default
# build-fuzz). New corpus entries go to fuzz/corpus-work/<target>/ (not
# committed); a crashing input is saved there as crash-* and the script
# exits nonzero. Keep such an input in fuzz/regressions/<target>/ once the
# fault is fixed, so every later run replays it. Run one instance at a
# time per build folder: each starts by (re)building it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${TAVREN_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${TAVREN_FUZZ_JOBS:-2}"
all_targets=(command_words env_file message_key soap_processors soap_parser decrypt odbc_ini driver_text definition
  machine_json)

if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
targets=()
for t in "$@"; do targets+=("${t#fuzz_}"); done
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ -f "$root/fuzz/$t.cpp" ]] || { echo "no fuzz target '$t'" >&2; exit 2; }
done

echo "== building the fuzz targets in $build"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTAVREN_FUZZ=ON -DTAVREN_BUILD_TESTS=OFF \
  -DTAVREN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target tzn_fuzz_all

# Scratch installations of the targets live under one temporary folder
# (in memory where possible: every forced run flushes a file to disk).
base="${TMPDIR:-/tmp}"
[[ -d /dev/shm && -w /dev/shm ]] && base=/dev/shm
scratch="$(mktemp -d "$base/tavren-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

common=(-close_fd_mask=3 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1)

echo "== replaying the corpus and the regression inputs"
replay_failed=0
for t in "${targets[@]}"; do
  mapfile -t inputs < <(find "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" -type f 2>/dev/null | sort)
  if [[ ${#inputs[@]} -eq 0 ]]; then
    echo "fuzz_$t: no inputs to replay"
    continue
  fi
  log="$scratch/replay-$t.log"
  if "$build/fuzz/fuzz_$t" "${common[@]}" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz_$t: ${#inputs[@]} inputs replayed, no failure"
  else
    echo "fuzz_$t: replay FAILED" >&2
    tail -n 40 "$log" >&2
    replay_failed=1
  fi
done
[[ $replay_failed -eq 0 ]] || exit 1
[[ "$seconds" -gt 0 ]] || exit 0

echo "== fuzzing each target for $seconds s, $jobs at a time"
fuzz_one() {
  local t="$1"
  local work="$root/fuzz/corpus-work/$t"
  mkdir -p "$work/crashes"
  local seeds=("$root/fuzz/corpus/$t")
  [[ -d "$root/fuzz/regressions/$t" ]] && seeds+=("$root/fuzz/regressions/$t")
  "$build/fuzz/fuzz_$t" "${common[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$work/crashes/" "$work" "${seeds[@]}" >"$scratch/fuzz-$t.log" 2>&1
}

declare -A pid_of
running=0
for t in "${targets[@]}"; do
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
done

failed=0
printf '%-22s %12s %10s %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  status=0
  wait "${pid_of[$t]}" || status=$?
  log="$scratch/fuzz-$t.log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  if [[ $status -eq 0 ]]; then
    result=ok
  else
    result="FAILED (status $status, input kept in fuzz/corpus-work/$t/crashes/)"
    failed=1
  fi
  printf '%-22s %12s %10s %s\n' "fuzz_$t" "${execs:-?}" "${rate:-?}" "$result"
  if [[ $status -ne 0 ]]; then
    grep -E 'ERROR|SUMMARY|check failed|runtime error|Test unit written' "$log" | head -n 20 >&2 || true
  fi
done
exit $failed
