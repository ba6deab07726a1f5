#!/usr/bin/env bash
# A script that sources scripts/lib/job.sh and is busy expanding a command
# substitution inside a double-quoted word (as the demo's steps do when they
# print a check line) when INT, TERM or HUP comes must still end with 130,
# 143 or 129 and say it was interrupted. Each case is tried a few times: the
# signal has to land while the shell takes the word apart, which a busy
# loop makes likely on every try.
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
line() { echo "ok    check: \$(grep -c . "\$0"); \$(grep -m1 job "\$0") done"; }
echo ready > "$work/ready.\$\$"
while :; do line > /dev/null; done
echo "not interrupted: every step held"
FIXTURE

# signal  expected exit code
cases=(
  "TERM 143"
  "HUP  129"
  "INT  130"
)
tries=20
failed=0
for c in "${cases[@]}"; do
  read -r sig want <<< "$c"
  bad=""
  for _ in $(seq "$tries"); do
    # (a background command starts with INT ignored: give it back)
    env --default-signal=INT bash "$work/fixture.sh" > "$work/out" 2>&1 &
    pid=$!
    # Wait for the fixture to be in its loop (generous: a busy machine).
    for _ in $(seq 6000); do [ -e "$work/ready.$pid" ] && break; sleep 0.01; done
    kill -"$sig" "$pid"
    rc=0; wait "$pid" || rc=$?
    if [ "$rc" -ne "$want" ] || ! grep -q "interrupted (SIG$sig)" "$work/out"; then
      bad="exit $rc; $(tr '\n' ' ' < "$work/out")"
      break
    fi
  done
  if [ -n "$bad" ]; then
    echo "FAIL  SIG$sig while a command substitution is expanded: want exit $want and the interruption said, got $bad"
    failed=1
  else
    echo "ok    SIG$sig while a command substitution is expanded: exit $want"
  fi
done
exit $failed
