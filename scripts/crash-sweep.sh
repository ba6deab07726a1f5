#!/usr/bin/env bash
# The larger crash-point sweep of the metadata journal and the restore
# journal: the crash-point tests of test_metadata in the release build (the
# restore journal's lives in processes of their own among them: every byte
# of a damaged record then, not a sample), with more seeds per workload and
# workloads that many times longer. Each sweep prints how many crash states
# it recovered and checked.
#
#   scripts/crash-sweep.sh [SEEDS] [LENGTH]
#
# SEEDS: seeds per workload (default 10); LENGTH: how many times longer the
# workloads run (default 3); both positive whole numbers.
set -euo pipefail
. "${0%/*}/lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/lib/job.sh"
script_supervised -- "$@"
. "$script_lib/usage.sh"
. "$script_lib/sweep.sh"
sweep_main XRFS_CRASH_SEEDS XRFS_CRASH_LENGTH 'CrashSweep.*:RjCrash.*:RjLives.*' "$@"
