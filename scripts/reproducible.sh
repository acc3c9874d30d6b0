#!/usr/bin/env bash
# Two builds of the same commit, from tarballs (git archive) unpacked in
# two folders of different names and built one after the other, must
# install byte-identical files: no source or build path, date or time of
# the build in any of them. The first of them is scripts/demo.sh itself,
# run from its tarball (so the demo works without git as well).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavren-repro.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
tree=$(git stash create 2>/dev/null || true)
tree=${tree:-HEAD}

unpack() {
  mkdir -p "$1"
  git archive --format=tar "$tree" | tar -x -C "$1"
}
unpack "$scratch/a"
unpack "$scratch/second-folder/b"

echo "=== reproducible: scripts/demo.sh from a tarball"
(cd "$scratch/a" && unset SOURCE_DATE_EPOCH && scripts/demo.sh >"$scratch/demo.log" 2>&1) ||
  { tail -30 "$scratch/demo.log"; exit 1; }
grep -q '(no changes)' "$scratch/demo.log"
DESTDIR="$scratch/install-a" cmake --install "$scratch/a/build" >/dev/null

echo "=== reproducible: a second build elsewhere"
(cd "$scratch/second-folder/b" && unset SOURCE_DATE_EPOCH &&
  cmake --preset default >/dev/null && cmake --build --preset default -j "$(nproc)" >/dev/null)
DESTDIR="$scratch/install-b" cmake --install "$scratch/second-folder/b/build" >/dev/null

files=$(cd "$scratch/install-a" && find . -type f | wc -l)
if ! diff -r "$scratch/install-a" "$scratch/install-b"; then
  echo "reproducible: the two builds installed different files" >&2
  for f in $(cd "$scratch/install-a" && find . -type f); do
    cmp -s "$scratch/install-a/$f" "$scratch/install-b/$f" || echo "  differs: $f" >&2
  done
  exit 1
fi
for folder in "$scratch/a" "$scratch/second-folder"; do
  if grep -rlF "$folder" "$scratch/install-a" "$scratch/install-b"; then
    echo "reproducible: an installed file names the build folder $folder" >&2
    exit 1
  fi
done
echo "reproducible: $files installed files byte-identical across two folders and times"
