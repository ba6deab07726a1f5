#!/usr/bin/env bash
# A life is killed right after acknowledged commits whose restore-journal
# items only the metadata journal holds. The next start finds the folder
# read-only (a remount, a file server not yet writable): the restore
# journal switches off before recovery, recovery replays none of its items
# and truncates the log. The start after it, with the folder writable
# again, goes on: the acknowledged transactions are in no completed file,
# and the completed files hold a hole that nothing in them marks.
# Needs root (a small tmpfs mounted on the folder).
# usage: readonly_start_drops_transactions.sh BUILD_DIR [WORK_DIR]
# Exit 0 when every transaction acknowledged while the restore journal was
# on is in the completed files.
set -u
BUILD=${1:?build dir}
W=${2:-$(mktemp -d)}
D=$BUILD/tests/rjattack_drv
C="python3 $(dirname "$0")/rjcheck.py"
umount "$W/rj" 2>/dev/null
rm -rf "$W"; mkdir -p "$W/rj"
mount -t tmpfs -o size=4m tmpfs "$W/rj" || exit 2
trap 'umount "$W/rj" 2>/dev/null' EXIT
chmod 700 "$W/rj"
"$D" "$W" --fresh --count 6 --roll 3 2>>"$W/log" || exit 2
"$D" "$W" --count 8 --roll 3 --kill-at 6 2>>"$W/log"
mount -o remount,ro "$W/rj"
# This life's own commits are made while the restore journal is off (said):
# they are not counted as acknowledged by it.
"$D" "$W" --count 3 --first 1001 2>>"$W/log"
grep -v '^[SA] 100[0-9]' "$W/acks" > "$W/acks.on" && mv "$W/acks.on" "$W/acks"
mount -o remount,rw "$W/rj"
"$D" "$W" --count 2 --first 2001 2>>"$W/log" || exit 2
$C "$W"
