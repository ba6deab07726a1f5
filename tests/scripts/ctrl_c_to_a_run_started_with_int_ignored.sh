#!/usr/bin/env bash
# A script run as the project's scripts run (sourcing scripts/lib/job.sh,
# then script_supervised), but started the way a shell script starts a command
# in the background: with INT ignored. The run gives INT back to the script
# and its steps, so Ctrl-C (INT to its process group) ends them; it must
# then end the whole run with 130, say so, and start no later step, even
# when INT comes while the script expands a command substitution inside a
# double-quoted word (where bash loses the trap it set): the run's first
# interruption must be written down for the script to read before its next
# step, INT as well as TERM and HUP. Tried in a namespace and without (--plain),
# a few times each.
#
#   bash tests/scripts/ctrl_c_to_a_run_started_with_int_ignored.sh
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/fixture.sh" <<FIXTURE
. "$root/scripts/lib/job.sh"
script_supervised \$XRFS_FIXTURE_MODE -- "\$@"
line() { echo "ok    check: \$(grep -c . "\$0"); \$(grep -m1 job "\$0") done"; }
echo ready > "$work/ready"
for _ in \$(seq 200); do line > /dev/null; done
run_step echo "a later step started"
echo "every step held"
FIXTURE

modes=("" --plain)
tries=12
failed=0
for mode in "${modes[@]}"; do
  bad=""
  for _ in $(seq "$tries"); do
    rm -f "$work/ready"
    # A background command of this script: INT ignored, as it is left.
    XRFS_FIXTURE_MODE=$mode TMPDIR=$work setsid bash "$work/fixture.sh" > "$work/out" 2>&1 < /dev/null &
    pid=$!
    # Wait for the fixture to be in its loop (generous: a busy machine).
    for _ in $(seq 6000); do [ -e "$work/ready" ] && break; sleep 0.01; done
    kill -INT -- -"$pid"
    rc=0; wait "$pid" || rc=$?
    if [ "$rc" -ne 130 ] || ! grep -q "interrupted (SIGINT)" "$work/out" ||
       grep -q "later step\|every step held" "$work/out"; then
      bad="exit $rc; $(tr '\n' ' ' < "$work/out")"
      break
    fi
  done
  what="SIGINT to the group of a run started with INT ignored, while a command substitution is expanded (${mode:-in a namespace})"
  if [ -n "$bad" ]; then
    echo "FAIL  $what: want exit 130 and the interruption said, got $bad"
    failed=1
  else
    echo "ok    $what: exit 130"
  fi
done
exit $failed
