#!/usr/bin/env bash
# The larger crash-point sweep of the metadata journal and the restore
# journal: the crash-point tests of test_metadata in the release build, with
# more seeds per workload (first argument, default 10) and workloads that
# many times longer (second argument, default 3). Each sweep prints how many
# crash states it recovered and checked.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-10}
length=${2:-3}
cmake --preset release >/dev/null
cmake --build --preset release -j "${XRFS_JOBS:-3}" --target test_metadata
XRFS_CRASH_SEEDS=$seeds XRFS_CRASH_LENGTH=$length build/release/tests/test_metadata \
  --gtest_filter='CrashSweep.*:RjCrash.*' --gtest_brief=1
