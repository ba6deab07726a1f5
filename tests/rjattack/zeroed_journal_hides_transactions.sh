#!/usr/bin/env bash
# After the metadata journal's area is zeroed (its LSNs count from the start
# again), a life is killed right after an acknowledged commit; the next
# start takes the replayed transactions over. A setattr of the new journal
# whose LSN and bytes equal an operation of an earlier completed file is
# left out of the completed files: the acknowledged transaction is lost.
# usage: zeroed_journal_hides_transactions.sh BUILD_DIR [WORK_DIR]
# Exit 0 when every acknowledged transaction is in the completed files.
set -u
BUILD=${1:?build dir}
W=${2:-$(mktemp -d)}
D=$BUILD/tests/rjattack_drv
C="python3 $(dirname "$0")/rjcheck.py"
rm -rf "$W"; mkdir -p "$W"
"$D" "$W" --fresh --count 12 --roll 4 2>>"$W/log" || exit 2
$C "$W" --quiet --snapshot "$W/old.json" || exit 2
python3 - "$W/journal.img" <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    f.seek((1 << 20) + 16 * 4096)   # the journal area of the driver's file system
    f.write(b'\0' * (8 << 20))
PY
"$D" "$W" --count 12 --roll 4 --kill-at 3 2>>"$W/log"
"$D" "$W" --count 2 2>>"$W/log" || exit 2
# LSNs of the zeroed journal start low again: their order is not checked.
$C "$W" --unordered --unchanged "$W/old.json"
