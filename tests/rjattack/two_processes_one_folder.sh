#!/usr/bin/env bash
# Two processes of the same file system (same name and epoch, each with its
# own image files) on one restore-journal folder: the first commits slowly
# while the second starts. The second start takes over the first's open
# file; the first's acknowledged transactions are lost and a completed file
# is written after it was completed.
# usage: two_processes_one_folder.sh BUILD_DIR [WORK_DIR]
# Exit 0 when both processes' acknowledged transactions are in the completed
# files and every completed file reads whole.
set -u
BUILD=${1:?build dir}
W=${2:-$(mktemp -d)}
D=$BUILD/tests/rjattack_drv
C="python3 $(dirname "$0")/rjcheck.py"
A=$W/a; B=$W/b; R=$W/rj
rm -rf "$W"; mkdir -p "$A" "$B" "$R"
"$D" "$A" --fresh --rjdir "$R" --epoch 0xAAAA --count 3 2>>"$A/log" || exit 2
"$D" "$B" --fresh --rjdir "$R" --epoch 0xAAAA --count 3 --first 1001 2>>"$B/log" || exit 2
"$D" "$A" --rjdir "$R" --count 30 --pace 100 --roll 7 2>>"$A/log" &
sleep 1.2
"$D" "$B" --rjdir "$R" --count 5 --roll 2 2>>"$B/log"
wait
"$D" "$A" --rjdir "$R" --count 1 2>>"$A/log"
# One reader over both acknowledgement lists.
cat "$A/acks" "$B/acks" > "$W/acks"
$C "$W" --rjdir "$R" --unordered
