#!/usr/bin/env bash
# A script run as the project's scripts run (sourcing scripts/lib/job.sh,
# then script_supervised, then a step that lasts) and killed outright (SIGKILL
# to the process the user started) at stepped moments of its first quarter
# second, while it sets its run up and starts it: once it is dead, nothing
# of its run may go on (the run's first process, the script inside it, its
# step). Tried in a namespace and without one (--plain).
#
#   bash tests/scripts/script_killed_while_it_starts_its_run.sh [STEP_MS]
# STEP_MS: the moments' spacing (2 ms unless given; CI takes fewer).
# Exit 0 when every case held, 1 otherwise.
set -uo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
root=$(cd -- "$here/../.." && pwd)
work=$(mktemp -d)
# Ends what the killed runs left (by pid: this script's fixtures only), and
# the steps that a run without a namespace leaves running by design.
run_left() { pgrep -f -- "$work/fixture.sh" || :; }
finish() {
  local p
  for p in $(run_left) $(pgrep -f -- "$work/forever" || :); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT

cat > "$work/fixture.sh" <<FIXTURE
. "$root/scripts/lib/job.sh"
script_supervised \$XRFS_FIXTURE_MODE -- "\$@"
run_step tail -f "$work/forever"
FIXTURE
: > "$work/forever"

# the mode of the run
modes=("" --plain)
failed=0
for mode in "${modes[@]}"; do
  # Stepped moments: 0 to 250 ms after the start, STEP_MS apart.
  for ms in $(seq 0 "${1:-2}" 250); do
    XRFS_FIXTURE_MODE=$mode TMPDIR=$work setsid env --default-signal=INT \
      bash "$work/fixture.sh" > /dev/null 2>&1 < /dev/null &
    pid=$!
    sleep "$(printf '0.%03d' "$ms")"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
  done
  # What a killed run leaves ends within a few seconds (generous: a busy
  # machine).
  for _ in $(seq 300); do [ -z "$(run_left)" ] && break; sleep 0.1; done
  what="SIGKILL to the script while it starts its run (${mode:-in a namespace})"
  left=$(run_left)
  if [ -n "$left" ]; then
    echo "FAIL  $what: its run goes on: $(ps -o pid=,ppid=,args= -p "$(echo $left | tr ' ' ,)" | sed 's/^ *//' | head -n 4 | tr '\n' ';')"
    failed=1
    for p in $left; do kill -KILL "$p" 2>/dev/null; done
  else
    echo "ok    $what: nothing of its run goes on"
  fi
done
exit $failed
