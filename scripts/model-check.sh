#!/usr/bin/env bash
# The longer run of the model checkers of the metadata B-tree and free-inode
# list and of the damage trials: those tests of test_metadata in the release
# build with more seeds per shape and runs that many times longer. Each
# prints the operations it checked.
#
#   scripts/model-check.sh [SEEDS] [LENGTH]
#
# SEEDS: seeds per shape (default 10); LENGTH: how many times longer the runs
# are (default 3); both positive whole numbers.
set -euo pipefail
. "${0%/*}/lib/job.sh" 2> /dev/null || . "$(dirname -- "$(readlink -f -- "$0")")/lib/job.sh"
script_supervised -- "$@"
. "$script_lib/usage.sh"
. "$script_lib/sweep.sh"
sweep_main XRFS_MODEL_SEEDS XRFS_MODEL_LENGTH \
  'Shapes/XrbtModel.*:Shapes/FlModel.*:Shapes/XrbtDamage.*' "$@"
