#!/usr/bin/env bash
# The longer run of the model checkers of the metadata B-tree and free-inode
# list and of the damage trials: those tests of test_metadata in the release
# build with more seeds per shape (first argument, default 10) and runs that
# many times longer (second argument, default 3). Each prints the operations
# it checked.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-10}
length=${2:-3}
cmake --preset release >/dev/null
cmake --build --preset release -j "${XRFS_JOBS:-3}" --target test_metadata
XRFS_MODEL_SEEDS=$seeds XRFS_MODEL_LENGTH=$length build/release/tests/test_metadata \
  --gtest_filter='Shapes/XrbtModel.*:Shapes/XrbtMultimap.*:Shapes/FlModel.*:Shapes/FlSet.*:Shapes/XrbtDamage.*' --gtest_brief=1
