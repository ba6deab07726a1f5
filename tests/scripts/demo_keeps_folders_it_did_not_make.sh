#!/usr/bin/env bash
# A run clears what runs before it left in TMPDIR (their folders,
# "xrfs-run.<pid>.<start>.XXXXXX", whose owner is gone), but never a folder
# of the user's: one whose name is not such a run's, however close, and
# the sessions of the demos of old. Each case puts such a folder, holding a
# file, into an empty TMPDIR, starts the demo there and ends it (TERM) once
# its own session is made; the folder and its file must still be there.
#
#   bash tests/scripts/demo_keeps_folders_it_did_not_make.sh
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# the user's folder in TMPDIR (no session mark in it)
cases=(
  "xrfs demo.notes"
  ".xrfs demo.notes"
  "xrfs-run.notes"
  "xrfs-run.1.2.notes"
)
failed=0
for name in "${cases[@]}"; do
  tmp=$work/tmp
  rm -rf "$tmp"
  mkdir -p "$tmp/$name"
  echo "the user's own" > "$tmp/$name/notes.txt"
  TMPDIR=$tmp setsid env --default-signal=INT bash "$root/scripts/demo.sh" > "$work/out" 2>&1 < /dev/null &
  pid=$!
  # Until the run's own session is there (generous: a busy machine).
  for _ in $(seq 6000); do
    compgen -G "$tmp/xrfs-run.*/tmp/xrfs demo.*/session.log" > /dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  if [ -f "$tmp/$name/notes.txt" ]; then
    echo "ok    \"$name\", not a session, is kept"
  else
    echo "FAIL  \"$name\", not a session, was removed by the demo ($(tail -n 1 "$work/out"))"
    failed=1
  fi
done
exit $failed
