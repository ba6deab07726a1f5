#!/usr/bin/env bash
# A test binary (every one has tests/support/test_main.cpp as its entry
# point) ended as an interrupted scripts/test.sh ends it (INT from Ctrl-C,
# TERM or HUP passed on, or SIGKILL when the run's namespace goes) leaves
# nothing behind: not in TMPDIR, and nothing outside TMPDIR either (a run
# that sets TMPDIR keeps its temporary files there). The binary is run in a
# mount namespace of its own with an empty /tmp, so that whatever it leaves
# there is seen and nothing of the machine's /tmp is looked at; it repeats
# one quick test until the signal comes. After SIGKILL it can clear nothing
# itself: what it made must then lie in TMPDIR, which the run removes.
#
#   bash tests/scripts/test_binary_interrupted_leaves_nothing.sh [TEST-BINARY]
# (default: build/release/tests/test_common_base)
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
binary=$(readlink -f -- "${1:-$root/build/release/tests/test_common_base}")
[ -x "$binary" ] || { echo "no test binary $binary (build the release preset)" >&2; exit 2; }
ns=()
[ "$(id -u)" -eq 0 ] || ns=(--user --map-root-user)

# signal
cases=(INT TERM HUP KILL)
failed=0
for sig in "${cases[@]}"; do
  # shellcheck disable=SC2016
  got=$(unshare "${ns[@]}" --mount --propagation private bash -c '
    # The binary is run through a descriptor opened before the empty /tmp
    # hides it (a build under /tmp).
    exec 9< "$1" || exit 3
    mount -t tmpfs tmpfs /tmp || exit 3
    mkdir /tmp/session
    TMPDIR=/tmp/session env --default-signal=INT /proc/self/fd/9 \
      --gtest_filter=AllocTest.BlocksAreAlignedWritableAndFreed --gtest_repeat=-1 > /dev/null 2>&1 &
    pid=$!
    # Until it has made its folders (generous: a busy machine).
    for _ in $(seq 60000); do
      [ -n "$(ls -A /tmp/session)" ] || [ "$(ls -A /tmp)" != session ] && break
      kill -0 "$pid" 2>/dev/null || { echo "the binary ended before it made its folders"; exit 0; }
      sleep 0.01
    done
    kill -"$2" "$pid"
    wait "$pid"
    # After SIGKILL the binary can clear nothing: what it made must be in
    # TMPDIR (the session of the run, which removes it); else nothing at all.
    if [ "$2" = KILL ]; then skip="./session*"; else skip=./session; fi
    cd /tmp && echo $(find . -mindepth 1 -maxdepth 2 ! -path "$skip")' _ "$binary" "$sig" 2>/dev/null)
  what="test binary ended by SIG$sig"
  if [ -n "$got" ]; then
    echo "FAIL  $what: want nothing left in /tmp; left: $got"
    failed=1
  else
    echo "ok    $what: nothing left"
  fi
done
exit $failed
