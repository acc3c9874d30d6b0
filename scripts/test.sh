#!/usr/bin/env bash
# Builds and runs every test twice: once with warnings as errors, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any failure.
# Skipped tests are named with their reasons after each run; under CI=true a
# skip that tests/skip-allowlist.txt does not name fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
for preset in werror asan; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  report="build-${preset}/ctest-junit.xml"
  rm -f "$report"
  ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$report"
  scripts/skipped.py "$report" tests/skip-allowlist.txt
done
echo "=== all tests passed in both builds"
