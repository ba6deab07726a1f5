#!/usr/bin/env bash
# A script run as the project's scripts run (sourcing scripts/lib/job.sh,
# then script_supervised) that is busy expanding a command substitution inside a
# double-quoted word (as the demo's steps do when they print a check line)
# when INT (to its process group, as from the terminal), TERM or HUP (to
# the script) comes must still end with 130, 143 or 129, say it was
# interrupted, and start no later step nor print its success line: bash
# loses a trap that comes there. Each case is tried with and without a PID
# namespace (--plain), a few times: the signal has to land while the shell takes the
# word apart, which a busy loop of such words makes likely on every try (a
# loop that ends, as a script's work between two steps does).
#
#   bash tests/scripts/signal_during_command_substitution.sh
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

# signal  sent to  expected exit code
cases=(
  "TERM script 143"
  "HUP  script 129"
  "INT  group  130"
)
modes=("" --plain)
tries=12
failed=0
for mode in "${modes[@]}"; do
  for c in "${cases[@]}"; do
    read -r sig to want <<< "$c"
    bad=""
    for _ in $(seq "$tries"); do
      rm -f "$work/ready"
      # (a background command starts with INT ignored: give it back)
      XRFS_FIXTURE_MODE=$mode TMPDIR=$work setsid env --default-signal=INT \
        bash "$work/fixture.sh" > "$work/out" 2>&1 < /dev/null &
      pid=$!
      # Wait for the fixture to be in its loop (generous: a busy machine).
      for _ in $(seq 6000); do [ -e "$work/ready" ] && break; sleep 0.01; done
      if [ "$to" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
      rc=0; wait "$pid" || rc=$?
      if [ "$rc" -ne "$want" ] || ! grep -q "interrupted (SIG$sig)" "$work/out" ||
         grep -q "later step\|every step held" "$work/out"; then
        bad="exit $rc; $(tr '\n' ' ' < "$work/out")"
        break
      fi
    done
    what="SIG$sig to the $to while a command substitution is expanded (${mode:-in a namespace})"
    if [ -n "$bad" ]; then
      echo "FAIL  $what: want exit $want and the interruption said, got $bad"
      failed=1
    else
      echo "ok    $what: exit $want"
    fi
  done
done
exit $failed
