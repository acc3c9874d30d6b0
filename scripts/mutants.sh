#!/usr/bin/env bash
# Mutation check: applies each kept slip (tests/mutants/NAME.patch) to a
# scratch copy of the tree, builds it, runs the whole suite, and reports
# whether the suite caught it. Every kept mutant must be killed: a survivor
# names a fault the tests would let through.
#
#   scripts/mutants.sh            every mutant of tests/mutants
#   scripts/mutants.sh NAME...    only these (file names without .patch)
#
# Each patch opens with a line "# what the slip breaks" before its diff.
# Ends with "mutants: K killed, S survived" and exits nonzero when a mutant
# survived or could not be applied or built. Runs on demand, not in CI: it
# builds once and then rebuilds only what each slip touches, but the suite
# runs once per mutant.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

names=()
if [ $# -gt 0 ]; then
  names=("$@")
else
  for p in tests/mutants/*.patch; do
    names+=("$(basename "$p" .patch)")
  done
fi
[ ${#names[@]} -gt 0 ] || { echo "mutants: no patches in tests/mutants" >&2; exit 2; }

scripts/install-deps.sh

scratch=${TAVREN_MUTANTS_DIR:-$(mktemp -d /tmp/tavren-mutants.XXXXXX)}
tree="$scratch/tree"
build="$scratch/build"
log="$scratch/logs"
mkdir -p "$tree" "$log"
# The tree as it is in the work folder (uncommitted edits included), without
# build folders; the scratch build folder is kept between mutants. Only the
# files that differ from the scratch tree are copied, with a new time
# stamp: a build kept from an earlier call (TAVREN_MUTANTS_DIR) then
# rebuilds an edit even when the edit is older than that build.
incoming="$scratch/incoming"
rm -rf "$incoming"
mkdir -p "$incoming"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git --exclude=./fuzz/corpus-work -cf - . | tar -C "$incoming" -xf -
(cd "$incoming" && find . \( -type f -o -type l \) -print0) | while IFS= read -r -d '' f; do
  if ! cmp -s "$incoming/$f" "$tree/$f"; then
    mkdir -p "$tree/$(dirname "$f")"
    rm -f "$tree/$f"
    cp -P "$incoming/$f" "$tree/$f"
  fi
done
rm -rf "$incoming"
jobs=${TAVREN_MUTANTS_JOBS:-$(nproc)}
cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log/configure.log"
cmake --build "$build" -j "$jobs" >"$log/build.log" 2>&1 || { echo "mutants: the unchanged tree does not build ($log/build.log)" >&2; exit 2; }

killed=0 survived=0 broken=0
for name in "${names[@]}"; do
  patch="$source_dir/tests/mutants/$name.patch"
  what=$(head -n 1 "$patch" | sed 's/^# *//')
  if ! (cd "$tree" && git apply "$patch") 2>"$log/$name.apply"; then
    echo "broken    $name: does not apply ($log/$name.apply)"
    broken=$((broken + 1))
    continue
  fi
  if ! cmake --build "$build" -j "$jobs" >"$log/$name.build" 2>&1; then
    echo "broken    $name: does not build ($log/$name.build)"
    broken=$((broken + 1))
  elif ctest --test-dir "$build" -j "$jobs" --timeout 600 >"$log/$name.test" 2>&1; then
    echo "SURVIVED  $name: $what"
    survived=$((survived + 1))
  else
    failed=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|Subprocess aborted\|SEGFAULT\|Not Run\)).*/\1/p' "$log/$name.test" | head -n 3 | paste -sd, -)
    echo "killed    $name (by ${failed:-the suite})"
    killed=$((killed + 1))
  fi
  (cd "$tree" && git apply -R "$patch")
done
# The tree is left as it was, so the next call rebuilds only what changed.
cmake --build "$build" -j "$jobs" >"$log/restore.log" 2>&1 || true

if [ "$broken" -gt 0 ]; then
  echo "mutants: $broken could not be applied or built"
fi
echo "mutants: $killed killed, $survived survived"
echo "mutants: logs in $log"
[ "$survived" -eq 0 ] && [ "$broken" -eq 0 ]
