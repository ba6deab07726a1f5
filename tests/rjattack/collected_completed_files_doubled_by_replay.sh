#!/usr/bin/env bash
# Completed files are there to be collected: a backup takes them away as
# soon as they are completed. A life rolls after every commit and is
# killed; its completed files are collected before the next start.
# Recovery replays the transactions the metadata journal still holds (how
# many depends on how far the journal's tail had moved when the kill came),
# and the take-over, finding no completed file that holds them, writes them
# into a new completed file without a word: transactions already collected
# in a completed file are there a second time (a rename replayed twice on
# restore).
# usage: collected_completed_files_doubled_by_replay.sh BUILD_DIR [WORK_DIR]
# Each try is a fresh world; the script stops at the first try that shows
# the fault. Exit 0 when in every try the collected and the remaining
# completed files together hold every acknowledged transaction exactly
# once; 1 otherwise.
set -u
BUILD=${1:?build dir}
W=${2:-$(mktemp -d)}
D=$BUILD/tests/rjattack_drv
C="python3 $(dirname "$0")/rjcheck.py"
for try in 1 2 3 4 5 6 7 8 9 10; do
  rm -rf "$W"; mkdir -p "$W/collected" "$W/all"
  "$D" "$W" --fresh --count 3 2>>"$W/log" || exit 2
  "$D" "$W" --count 10 --roll 1 --kill-at 5 2>>"$W/log"
  mv "$W"/rj/*.completed "$W/collected/"
  "$D" "$W" --count 1 --first 100 2>>"$W/log" || exit 2
  cp "$W"/collected/* "$W"/rj/*.completed "$W/all/"
  if ! $C "$W" --rjdir "$W/all"; then
    echo "try $try: collected transactions written again"
    exit 1
  fi
done
exit 0
