#!/usr/bin/env bash
# Builds the release and the asan presets and runs every test in both, then
# builds the libFuzzer targets and runs each one over its corpus for a short,
# fixed number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in release asan; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== fuzz: configure, build and run"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
runs=${XRFS_FUZZ_RUNS:-20000}
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  echo "--- $name ($runs inputs)"
  "$target" -runs="$runs" -max_len=8192 -seed=1 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
echo "fuzz: all targets ran clean"
