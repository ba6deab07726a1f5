#!/usr/bin/env bash
# scripts/demo.sh interrupted while its last step runs (Ctrl-C to its process
# group, TERM or HUP to the script) must end with 130, 143 or 129, say it was
# interrupted, never say "every step held", and leave no session folder.
# The last step prints its check line through command substitutions, where
# the interruption lands on most tries; each case is tried a few times.
#
#   bash tests/scripts/demo_signal_in_last_step.sh   (a release build first)
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
last=10

# signal  sent to   expected exit code
cases=(
  "TERM script 143"
  "HUP  script 129"
  "INT  group  130"
)
tries=${TRIES:-6}
failed=0
for c in "${cases[@]}"; do
  read -r sig to want <<< "$c"
  bad=""
  for _ in $(seq "$tries"); do
    tmp=$work/tmp; rm -rf "$tmp"; mkdir -p "$tmp"
    ( cd "$root" && TMPDIR=$tmp exec setsid bash scripts/demo.sh ) > "$work/out" 2>&1 < /dev/null &
    pid=$!
    # Wait for the last step to start (generous: the build may run first).
    for _ in $(seq 60000); do
      grep -qs "^== $last\. " "$tmp"/xrfs-run.*/tmp/xrfs\ demo.*/session.log && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    if [ "$to" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
    rc=0; wait "$pid" || rc=$?
    left=$(ls -A "$tmp")
    if [ "$rc" -ne "$want" ] || grep -q 'every step held' "$work/out" ||
       ! grep -q "interrupted (SIG$sig)" "$work/out" || [ -n "$left" ]; then
      bad="exit $rc; left in TMPDIR: [$left]; last lines: $(tail -n 2 "$work/out" | tr '\n' ' ')"
      break
    fi
  done
  if [ -n "$bad" ]; then
    echo "FAIL  SIG$sig to the $to in step $last: want exit $want, got $bad"
    failed=1
  else
    echo "ok    SIG$sig to the $to in step $last: exit $want"
  fi
done
exit $failed
