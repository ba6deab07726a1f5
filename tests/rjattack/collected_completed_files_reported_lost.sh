#!/usr/bin/env bash
# Two clean lives, each ending with a stop that completes its last file; a
# backup then collects every completed file, as it is meant to. The next
# start warns, for each file a stop completed, that the file "is gone" and
# that the synced bytes it held "are in no restore journal file": a loss
# reported where nothing was lost (every transaction is in a collected
# completed file). Files completed by a roll are not reported so.
# usage: collected_completed_files_reported_lost.sh BUILD_DIR [WORK_DIR]
# Exit 0 when the start after the collection reports no loss.
set -u
BUILD=${1:?build dir}
W=${2:-$(mktemp -d)}
D=$BUILD/tests/rjattack_drv
rm -rf "$W"; mkdir -p "$W/collected"
"$D" "$W" --fresh --count 3 2>>"$W/log" || exit 2
"$D" "$W" --count 3 2>>"$W/log" || exit 2
mv "$W"/rj/*.completed "$W/collected/"
RJDRV_VERBOSE=1 "$D" "$W" --count 1 --first 100 2>"$W/start.log" || exit 2
if grep -E "is gone|in no restore journal file" "$W/start.log"; then
  echo "a loss reported for collected completed files"
  exit 1
fi
exit 0
